// The swap list: reading its lines and applying the accepted pairs.
#ifndef KELDORAN_SWAPLIST_SWAPLIST_H_
#define KELDORAN_SWAPLIST_SWAPLIST_H_

#include <string>

// Reads the swap list, accepts the usable pairs into the SwapList, reports
// every other line, and applies the pairs. Completes or ends the run.
void ReadSwapList(const std::string& name);

// Exchanges the buffers of the two slots of each pair, in list order.
void ApplySwaps();

#endif  // KELDORAN_SWAPLIST_SWAPLIST_H_
