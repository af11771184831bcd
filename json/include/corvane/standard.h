// Corvane's headers are C++20: each includes this first, so that an older standard is named
// before the first C++20 name fails to compile.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "corvane: the headers need C++20 or later; build the host with -std=c++20 or a later standard (g++ 12 and clang++ 14 default to C++17)"
#endif
