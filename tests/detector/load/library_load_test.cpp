/*
 * Opens the built detector library with dlopen and looks its exports up by name, so an unresolved
 * import, a missing symbol or a changed constant fails here. One owner object keeps the handle
 * open while the test calls JNI_OnLoad, converts a tiny frame and reads the exported numbers.
 */
#include <dlfcn.h>
#include <jni.h>
#include <stdint.h>
#include <gtest/gtest.h>

// The shipped detector library as an application loads it: every import
// resolves at once (RTLD_NOW), the engine comes in through its run path.
namespace {
// The destructor also runs when an ASSERT leaves the test early; pointers from get() are valid
// only while this object lives.
struct Library {
    void* handle = dlopen(QUIL_DOC_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
    template <typename T>
    T get(const char* name) {
        return reinterpret_cast<T>(dlsym(handle, name));
    }
};
} // namespace

TEST(DetectorLibrary, LoadsWithItsImportsResolved) {
    Library lib;
    ASSERT_NE(nullptr, lib.handle) << dlerror();
    auto onLoad = lib.get<jint (*)(JavaVM*, void*)>("JNI_OnLoad");
    ASSERT_NE(nullptr, onLoad);
    EXPECT_EQ(-1, onLoad(nullptr, nullptr)) << "no VM, no environment";
    auto convert = lib.get<int (*)(const uint8_t*, int, int, int, uint8_t*, int)>("jimgutil_NV212RGB");
    ASSERT_NE(nullptr, convert);
    const uint8_t frame[6] = {0, 0, 0, 0, 0, 0};
    uint8_t rgb[12] = {};
    ASSERT_EQ(0, convert(frame, 6, 2, 2, rgb, 12));
    // Green is 0 - ((86 * -128 + 179 * -128) >> 8): the shift rounds -132.5 down to -133, giving
    // 133.
    EXPECT_EQ(133, rgb[1]);
    const struct {
        const char* name;
        int32_t value;
    } codes[] = {{"NO_CARD", -1},          {"MULTIPLE_CARDS", 0}, {"ONE_CARDS", 1},
                 {"CARDS_NOT_IN", 2},      {"CARDS_NOT_CORRECT", 3}, {"SCANNING_SUC", 100}};
    for (const auto& c : codes) {
        auto value = lib.get<const int32_t*>(c.name);
        ASSERT_NE(nullptr, value) << c.name;
        EXPECT_EQ(c.value, *value) << c.name;
    }
    EXPECT_EQ(50.0f, *lib.get<const float*>("HORIZONTAL_DEV"));
    EXPECT_EQ(100.0f, *lib.get<const float*>("VERTICAL_DEV"));
    EXPECT_NE(nullptr, lib.get<void*>("registerNatives"));
    EXPECT_NE(nullptr, lib.get<void*>("_Z9isInRangefff"));
}
