// Marks the eleven operations; everything else stays hidden.
#pragma once

#define REVOZAVOZ_API extern "C" __attribute__((visibility("default")))
