#ifndef VOSTRAKVX_KVXDEFINE_H
#define VOSTRAKVX_KVXDEFINE_H

#include <stdio.h>

// Everything is hidden by default; the public interface is marked explicitly.
#define KVX_PUBLIC __attribute__((visibility("default")))

// The engine reports failures as one line on standard output.
#define KVX_PRINT(format, ...) printf(format, ##__VA_ARGS__)
#define KVX_ERROR(format, ...) printf(format, ##__VA_ARGS__)

#endif
