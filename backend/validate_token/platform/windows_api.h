#pragma once
// <windows.h> as the Windows sources of the platform layer include it: without the min and max
// macros, which would break std::min and std::max, and without the rarely used parts (Winsock 1
// among them, which would clash with Asio's Winsock 2).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
