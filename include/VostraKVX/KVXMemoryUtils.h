#ifndef VOSTRAKVX_KVXMEMORYUTILS_H
#define VOSTRAKVX_KVXMEMORYUTILS_H

#include <stddef.h>
#include <VostraKVX/KVXDefine.h>

#define KVX_MEMORY_ALIGN_DEFAULT 64

#ifdef __cplusplus
extern "C" {
#endif

// Aligned blocks keep the pointer malloc returned in the word just before them.
KVX_PUBLIC void* KVXMemoryAllocAlign(size_t size, size_t alignment);
KVX_PUBLIC void* KVXMemoryCallocAlign(size_t size, size_t alignment);
KVX_PUBLIC void KVXMemoryFreeAlign(void* aligned);

#ifdef __cplusplus
}
#endif

#endif
