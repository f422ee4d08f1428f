#include <jni.h>
#include <stdio.h>
#include <VostraKVX/KVXDefine.h>

// Kept for Java code that loads the engine by name; nothing else reads it.
static JavaVM* gJavaVM = nullptr;

extern "C" KVX_PUBLIC JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved) {
    (void)reserved;
    KVX_PRINT("JNI_OnLoad for KVX main package.");
    gJavaVM = vm;
    return JNI_VERSION_1_6;
}
