// The build's revision: commit count and short hash of the source tree, set by the build for the
// files that print it (the version output and the user data SEI).
#pragma once

#ifndef VESK_REVISION_COUNT
#define VESK_REVISION_COUNT 0
#endif
#ifndef VESK_REVISION_HASH
#define VESK_REVISION_HASH "0000000"
#endif
#define VESK_REVISION_STR2(x) #x
#define VESK_REVISION_STR(x) VESK_REVISION_STR2(x)
// " r<count> <hash>"
#define VESK_REVISION_TEXT " r" VESK_REVISION_STR(VESK_REVISION_COUNT) " " VESK_REVISION_HASH
