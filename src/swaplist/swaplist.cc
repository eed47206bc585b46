// The swap list stage.
#include "swaplist/swaplist.h"

#include "driver/keldoran.h"

void ReadSwapList(const std::string&) {}

void ApplySwaps() {}
