/*
 * Opens the built engine library at run time and checks by symbol name what it exports and how its
 * entry points answer. Each test loads the library for itself and calls it through pointers
 * obtained from dlsym.
 */
#include <dlfcn.h>
#include <jni.h>
#include <gtest/gtest.h>

namespace {
struct Library {
    // RTLD_NOW binds the functions at load, so an unresolved one shows up here as a null handle
    // and not in a later call.
    void* handle = dlopen(KVX_ENGINE_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};
} // namespace

TEST(SharedLibrary, JniEntryReturnsVersion16) {
    Library lib;
    ASSERT_NE(nullptr, lib.handle) << dlerror();
    using OnLoad = jint (*)(JavaVM*, void*);
    auto onLoad = (OnLoad)dlsym(lib.handle, "JNI_OnLoad");
    ASSERT_NE(nullptr, onLoad);
    testing::internal::CaptureStderr();
    // Both arguments are null, so the entry has to answer without using the VM.
    EXPECT_EQ(JNI_VERSION_1_6, onLoad(nullptr, nullptr));
    // An exact match: a trailing newline or any other output on stderr fails it.
    EXPECT_EQ("JNI_OnLoad for KVX main package.", testing::internal::GetCapturedStderr());
}

TEST(SharedLibrary, ExportsThePublicInterfaceOnly) {
    Library lib;
    ASSERT_NE(nullptr, lib.handle) << dlerror();
    for (const char* name : {"KVXMemoryAllocAlign", "KVXMemoryCallocAlign", "KVXMemoryFreeAlign",
                             "_ZN9VostraKVX10getVersionEv", "_ZN9VostraKVX11Interpreter14createFromFileEPKc",
                             "_Z17KVXFilePathConcatNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES4_"}) {
        EXPECT_NE(nullptr, dlsym(lib.handle, name)) << name;
    }
    // Internal classes stay hidden.
    EXPECT_EQ(nullptr, dlsym(lib.handle, "_ZN9VostraKVX10FileLoader4readEv"));
    using Version = const char* (*)();
    auto version = (Version)dlsym(lib.handle, "_ZN9VostraKVX10getVersionEv");
    ASSERT_NE(nullptr, version);
    EXPECT_STREQ("2.9.5", version());
}
