// Debian's GNUstep headers were built for GCC, which has no blocks; with clang they ask for
// the blocks runtime header of libobjc2 by this name. libBlocksRuntime's <Block.h>
// (libblocksruntime-dev) declares the same functions.
#pragma once
#include <Block.h>
