#include <jni.h>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>
#include "detector/BaseCore.hpp"
#include "detector/DetectorExport.hpp"
#include "detector/ScanState.hpp"

namespace {

#define DOC_PACKAGE "com/vostra/quil/verify/base/algorithm/doc/"
const char* const kIdentityDocClass = "com/vostra/quil/verify/service/ocr/IdentityDoc";

// Process-wide state, shared by every thread: each native holds gNatives for
// its whole run, so a call from another thread waits for the frame in
// progress. The lock is recursive because a delegate may call the natives
// back from inside an up-call, on the thread that holds it.
std::recursive_mutex gNatives;
BaseCore faceDetector;
quil::ScanState scanState;
jobject callbackObj = nullptr;
// Frames running on the lock's holder (more than 1 when a delegate nests one).
int gFramesRunning = 0;
// Delegates replaced or released while a frame runs: the frame may still be
// inside a call on one of them, so their references are deleted only once the
// outermost frame has ended.
std::vector<jobject> gRetiredDelegates;
// The outermost frame's buffers, kept across frames: a frame allocates (and
// hands back to the allocator) nothing once its size has been seen.
quil::FrameBuffers gFrameBuffers;

void setDelegate(JNIEnv* env, jobject delegate) {
    if (callbackObj != nullptr) {
        if (gFramesRunning > 0) {
            gRetiredDelegates.push_back(callbackObj);
        } else {
            env->DeleteGlobalRef(callbackObj);
        }
    }
    callbackObj = delegate;
}

// Counts a frame while it runs; the last one out frees the retired delegates.
struct FrameScope {
    explicit FrameScope(JNIEnv* e) : env(e) {
        ++gFramesRunning;
    }
    ~FrameScope() {
        if (--gFramesRunning == 0) {
            for (jobject retired : gRetiredDelegates) {
                env->DeleteGlobalRef(retired);
            }
            gRetiredDelegates.clear();
        }
    }
    JNIEnv* env;
};

// Every JNI call that can throw is followed by this check: a failed look-up is
// cleared (the Java side simply lacks that member), so no later call runs with
// an exception pending.
bool cleared(JNIEnv* env) {
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return true;
    }
    return false;
}

jclass findClass(JNIEnv* env, const char* name) {
    jclass cls = env->FindClass(name);
    return cleared(env) ? nullptr : cls;
}

jfieldID findField(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    if (cls == nullptr) return nullptr;
    jfieldID id = env->GetFieldID(cls, name, sig);
    return cleared(env) ? nullptr : id;
}

jmethodID findMethod(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    if (cls == nullptr) return nullptr;
    jmethodID id = env->GetMethodID(cls, name, sig);
    return cleared(env) ? nullptr : id;
}

jobject newPlain(JNIEnv* env, const char* className) {
    jclass cls = findClass(env, className);
    jmethodID init = findMethod(env, cls, "<init>", "()V");
    if (init == nullptr) return nullptr;
    jobject obj = env->NewObject(cls, init);
    return cleared(env) ? nullptr : obj;
}

// Up-calls to the Java delegate, whichever `callbackObj` holds at the moment
// of each call: a delegate released or replaced by an earlier up-call of the
// frame gets no further call. An exception the delegate throws is left
// pending, so Java sees it when the native returns, and no further up-call of
// the frame is made.
class JavaDelegate : public quil::DocDelegate {
public:
    explicit JavaDelegate(JNIEnv* env) : mEnv(env) {
    }

    void handleEvent(int32_t code) override {
        LocalFrame scope(this);
        if (!scope.open) return;
        jstring message = mEnv->NewStringUTF("Event Message");
        if (cleared(mEnv) || message == nullptr) return;
        call("handleEvent", "(ILjava/lang/String;)V", (jint)code, message);
    }

    void handleUpdate(const CardResult::CardInfo& info) override {
        LocalFrame scope(this);
        if (!scope.open) return;
        jobject state = newPlain(mEnv, DOC_PACKAGE "State");
        jobject attr = newPlain(mEnv, DOC_PACKAGE "Attr");
        if (attr == nullptr || !fillPoints(attr, info)) return;
        call("handleUpdate", "(L" DOC_PACKAGE "State;L" DOC_PACKAGE "Attr;)V", state, attr);
    }

    void handleFinish(const CardResult::CardInfo& info, const KelmarshImageStruct& image) override {
        LocalFrame scope(this);
        if (!scope.open) return;
        jobject infoObj = newPlain(mEnv, DOC_PACKAGE "Info");
        jobject attr = newPlain(mEnv, DOC_PACKAGE "Attr");
        if (infoObj == nullptr || attr == nullptr || !fillPoints(attr, info)) return;
        jclass frameClass = findClass(mEnv, DOC_PACKAGE "Frame");
        jmethodID frameInit = findMethod(mEnv, frameClass, "<init>", "([BIIIII)V");
        if (frameInit == nullptr) return;
        const jsize bytes = (jsize)((long long)image.width * image.height * 3);
        jbyteArray pixels = mEnv->NewByteArray(bytes);
        if (cleared(mEnv) || pixels == nullptr) return;
        mEnv->SetByteArrayRegion(pixels, 0, bytes, reinterpret_cast<const jbyte*>(image.data));
        if (cleared(mEnv)) return;
        jobject frameObj = mEnv->NewObject(frameClass, frameInit, pixels, (jint)image.width, (jint)image.height,
                                           (jint)0, (jint)4, (jint)0);
        if (cleared(mEnv) || frameObj == nullptr) return;
        jclass infoClass = mEnv->GetObjectClass(infoObj);
        jfieldID frameField = findField(mEnv, infoClass, "frame", "L" DOC_PACKAGE "Frame;");
        if (frameField == nullptr) {
            std::cerr << "无法找到 frame 字段" << std::endl;
            return;
        }
        jfieldID attrField = findField(mEnv, infoClass, "attr", "L" DOC_PACKAGE "Attr;");
        if (attrField == nullptr) return;
        mEnv->SetObjectField(infoObj, frameField, frameObj);
        mEnv->SetObjectField(infoObj, attrField, attr);
        call("handleFinish", "(IL" DOC_PACKAGE "Info;)V", (jint)0, infoObj);
    }

private:
    // Each up-call's local references go with its own local frame.
    struct LocalFrame {
        explicit LocalFrame(JavaDelegate* d) : env(d->mEnv) {
            // After the delegate threw, its exception stays pending for Java.
            if (d->mStopped || callbackObj == nullptr) return;
            open = env->PushLocalFrame(16) == 0;
            if (!open) cleared(env);
        }
        ~LocalFrame() {
            if (open) env->PopLocalFrame(nullptr);
        }
        JNIEnv* env;
        bool open = false;
    };

    // The 8 corner coordinates of the first card into Attr.points.
    bool fillPoints(jobject attr, const CardResult::CardInfo& info) {
        if (info.cards.empty()) return false;
        jclass cls = mEnv->GetObjectClass(attr);
        jfieldID field = findField(mEnv, cls, "points", "[F");
        if (field == nullptr) return false;
        jfloatArray points = (jfloatArray)mEnv->GetObjectField(attr, field);
        if (points == nullptr) return false;
        const jsize length = mEnv->GetArrayLength(points);
        if (length < 8) {
            std::cerr << "Attr.points holds " << length << " floats, 8 are needed: no update sent." << std::endl;
            return false;
        }
        const CardResult::Card& c = info.cards[0];
        const jfloat values[8] = {(jfloat)c.p1.x, (jfloat)c.p1.y, (jfloat)c.p2.x, (jfloat)c.p2.y,
                                  (jfloat)c.p3.x, (jfloat)c.p3.y, (jfloat)c.p4.x, (jfloat)c.p4.y};
        mEnv->SetFloatArrayRegion(points, 0, 8, values);
        return !cleared(mEnv);
    }

    // The arguments are built first: their constructors are Java code that may
    // change the delegate, so it is read, and its method looked up, only here.
    template <typename... Args>
    void call(const char* name, const char* sig, Args... args) {
        jobject delegate = callbackObj;
        if (delegate == nullptr) return;
        jmethodID method = findMethod(mEnv, mEnv->GetObjectClass(delegate), name, sig);
        if (method == nullptr) return;
        mEnv->CallVoidMethod(delegate, method, args...);
        if (mEnv->ExceptionCheck()) {
            mStopped = true;
        }
    }

    JNIEnv* mEnv;
    bool mStopped = false;
};

jboolean nativeConfig(JNIEnv* env, jobject, jobject delegate, jobject config) {
    std::lock_guard<std::recursive_mutex> lock(gNatives);
    if (delegate == nullptr) {
        return JNI_FALSE;
    }
    setDelegate(env, env->NewGlobalRef(delegate));
    if (config == nullptr) {
        return JNI_FALSE;
    }
    jclass cls = env->GetObjectClass(config);
    jfieldID field = findField(env, cls, "points", "[F");
    env->DeleteLocalRef(cls);
    if (field == nullptr) {
        return JNI_FALSE;
    }
    jfloatArray points = (jfloatArray)env->GetObjectField(config, field);
    if (points == nullptr) {
        return JNI_FALSE;
    }
    const jsize n = env->GetArrayLength(points);
    jfloat* values = env->GetFloatArrayElements(points, nullptr);
    if (cleared(env) || values == nullptr) {
        env->DeleteLocalRef(points);
        return JNI_FALSE;
    }
    scanState.setGuide(values, n);
    env->ReleaseFloatArrayElements(points, values, 0);
    env->DeleteLocalRef(points);
    return JNI_TRUE;
}

jboolean nativeInit(JNIEnv* env, jobject, jobject context, jstring modelDir, jobject options) {
    std::lock_guard<std::recursive_mutex> lock(gNatives);
    if (modelDir == nullptr) {
        return JNI_FALSE;
    }
    const char* chars = env->GetStringUTFChars(modelDir, nullptr);
    if (cleared(env) || chars == nullptr) {
        return JNI_FALSE;
    }
    const std::string dir(chars);
    env->ReleaseStringUTFChars(modelDir, chars);
    if (dir.empty()) {
        return JNI_FALSE;
    }
    try {
        return faceDetector.Build(dir.c_str(), VostraKVX::CV::RGB) ? JNI_TRUE : JNI_FALSE;
    } catch (const std::exception& e) {
        std::cerr << "init failed: " << e.what() << std::endl;
        return JNI_FALSE;
    }
}

jint intField(JNIEnv* env, jobject obj, jfieldID field) {
    return env->GetIntField(obj, field);
}

jboolean nativeProcessImage(JNIEnv* env, jobject, jobject frame) {
    std::lock_guard<std::recursive_mutex> lock(gNatives);
    if (frame == nullptr) {
        return JNI_FALSE;
    }
    jclass cls = env->GetObjectClass(frame);
    jfieldID rotationField = findField(env, cls, "rotation", "I");
    jfieldID widthField = findField(env, cls, "width", "I");
    jfieldID heightField = findField(env, cls, "height", "I");
    jfieldID dataField = findField(env, cls, "data", "[B");
    env->DeleteLocalRef(cls);
    if (rotationField == nullptr || widthField == nullptr || heightField == nullptr || dataField == nullptr) {
        std::cerr << "processImage: the frame lacks one of its fields." << std::endl;
        return JNI_FALSE;
    }
    const jint height = intField(env, frame, heightField);
    const jint width = intField(env, frame, widthField);
    const jint rotation = intField(env, frame, rotationField);
    jbyteArray data = (jbyteArray)env->GetObjectField(frame, dataField);
    if (data == nullptr) {
        return JNI_FALSE;
    }
    const jsize length = env->GetArrayLength(data);
    if (!quil::frameIsUsable(length, width, height)) {
        env->DeleteLocalRef(data);
        return JNI_FALSE;
    }
    bool ok = false;
    try {
        FrameScope running(env);
        // A frame a delegate nests inside another takes buffers of its own.
        quil::FrameBuffers nested;
        quil::FrameBuffers& buffers = gFramesRunning == 1 ? gFrameBuffers : nested;
        // Copied into the kept buffer: the VM neither pins nor copies the array for us.
        buffers.nv21.resize((size_t)length);
        env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte*>(buffers.nv21.data()));
        if (!cleared(env)) {
            JavaDelegate delegate(env);
            ok = quil::processFrame(faceDetector, scanState, buffers.nv21.data(), length, width, height, rotation,
                                    &delegate, &buffers);
        }
    } catch (const std::exception& e) {
        std::cerr << "processImage failed: " << e.what() << std::endl;
        ok = false;
    }
    env->DeleteLocalRef(data);
    return ok ? JNI_TRUE : JNI_FALSE;
}

void nativeReset(JNIEnv*, jobject) {
    std::lock_guard<std::recursive_mutex> lock(gNatives);
    scanState.reset();
}

void nativeRelease(JNIEnv* env, jobject) {
    std::lock_guard<std::recursive_mutex> lock(gNatives);
    setDelegate(env, nullptr);
    scanState.reset();
}

const JNINativeMethod kNatives[] = {
    {const_cast<char*>("config"),
     const_cast<char*>("(L" DOC_PACKAGE "IDocDelegate;L" DOC_PACKAGE "Config;)Z"),
     reinterpret_cast<void*>(nativeConfig)},
    {const_cast<char*>("init"), const_cast<char*>("(Landroid/content/Context;Ljava/lang/String;Ljava/util/Map;)Z"),
     reinterpret_cast<void*>(nativeInit)},
    {const_cast<char*>("processImage"), const_cast<char*>("(L" DOC_PACKAGE "Frame;)Z"),
     reinterpret_cast<void*>(nativeProcessImage)},
    {const_cast<char*>("reset"), const_cast<char*>("()V"), reinterpret_cast<void*>(nativeReset)},
    {const_cast<char*>("release"), const_cast<char*>("()V"), reinterpret_cast<void*>(nativeRelease)},
};

// Registration result: the class is missing or a native does not match.
bool registerOn(JNIEnv* env) {
    jclass cls = findClass(env, kIdentityDocClass);
    if (cls == nullptr) {
        std::cerr << "Can't find " << kIdentityDocClass << std::endl;
        return false;
    }
    const jint result = env->RegisterNatives(cls, kNatives, sizeof(kNatives) / sizeof(kNatives[0]));
    env->DeleteLocalRef(cls);
    if (cleared(env) || result < 0) {
        std::cerr << "Can't register the natives of " << kIdentityDocClass << std::endl;
        return false;
    }
    return true;
}

} // namespace

extern "C" QUIL_PUBLIC bool registerNatives(JNIEnv* env) {
    return env != nullptr && registerOn(env);
}

extern "C" QUIL_PUBLIC JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
        return -1;
    }
    // 0 makes the VM refuse the library; the look-up's exception is cleared first.
    return registerOn(env) ? JNI_VERSION_1_6 : 0;
}
