#include <jni.h>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>
#include "detector/BaseCore.hpp"
#include "detector/DetectorLog.hpp"
#include "detector/DetectorExport.hpp"
#include "detector/ScanState.hpp"

namespace {

#define DOC_PACKAGE "com/vostra/quil/verify/base/algorithm/doc/"
const char* const kIdentityDocClass = "com/vostra/quil/verify/service/ocr/IdentityDoc";

// Process-wide state, shared by every thread and guarded by gState. A native
// holds it only for its own work and never while Java code runs (up-calls and
// the constructors of their arguments): a delegate may call any native from
// an up-call, and a call from another thread waits at most for the frame
// computation in progress, before any later frame (the lock is fair).
quil::FairLock gState;
BaseCore faceDetector;
quil::ScanState scanState;
// The current delegate (a DelegateRef), counted per up-call under way:
// whoever drops the last count deletes it, outside the lock.
quil::DelegateSlot callbackObj;
// Buffers kept across frames: a frame allocates (and hands back to the
// allocator) nothing once its size has been seen. A frame that finds them
// taken by one still making its up-calls (nested or on another thread) takes
// its own.
quil::FrameBuffers gFrameBuffers;

// A delegate as config took it: its global reference and its methods, looked
// up once on its own class, so that an up-call needs no VM call between taking
// its count and the call itself. A null method is one the class lacks: that
// up-call is a no-operation. The reference keeps the class, and so the ids,
// alive.
struct DelegateRef {
    jobject object;
    jmethodID event;
    jmethodID update;
    jmethodID finish;
};

void deleteDelegate(JNIEnv* env, void* handle) {
    DelegateRef* d = static_cast<DelegateRef*>(handle);
    if (d == nullptr) return;
    env->DeleteGlobalRef(d->object);
    delete d;
}

bool delegateSet() {
    std::lock_guard<quil::FairLock> lock(gState);
    return !callbackObj.empty();
}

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

// Null when the VM cannot make the global reference.
DelegateRef* newDelegateRef(JNIEnv* env, jobject delegate) {
    jobject object = env->NewGlobalRef(delegate);
    if (object == nullptr) {
        cleared(env);
        return nullptr;
    }
    jclass cls = env->GetObjectClass(delegate);
    DelegateRef* d = new DelegateRef{
        object, findMethod(env, cls, "handleEvent", "(ILjava/lang/String;)V"),
        findMethod(env, cls, "handleUpdate", "(L" DOC_PACKAGE "State;L" DOC_PACKAGE "Attr;)V"),
        findMethod(env, cls, "handleFinish", "(IL" DOC_PACKAGE "Info;)V")};
    env->DeleteLocalRef(cls);
    return d;
}

jobject newPlain(JNIEnv* env, const char* className) {
    jclass cls = findClass(env, className);
    jmethodID init = findMethod(env, cls, "<init>", "()V");
    if (init == nullptr) return nullptr;
    jobject obj = env->NewObject(cls, init);
    return cleared(env) ? nullptr : obj;
}

// Up-calls to the Java delegate, whichever delegate is current at the moment
// each call takes its count: once release() or config(other) has returned, the
// delegate it dropped gets at most the one call each other thread had already
// counted, and none from a later up-call or frame; release() and config()
// never wait for a delegate's code. An exception the delegate throws is left
// pending, so Java sees it when the native returns, and no further up-call of
// the frame is made. Made without the lock.
class JavaDelegate : public quil::DocDelegate {
public:
    explicit JavaDelegate(JNIEnv* env) : mEnv(env) {
    }

    void handleEvent(int32_t code) override {
        LocalFrame scope(this);
        if (!scope.open) return;
        jstring message = mEnv->NewStringUTF("Event Message");
        if (cleared(mEnv) || message == nullptr) return;
        call(&DelegateRef::event, (jint)code, message);
    }

    void handleUpdate(const CardResult::CardInfo& info) override {
        LocalFrame scope(this);
        if (!scope.open) return;
        jobject state = newPlain(mEnv, DOC_PACKAGE "State");
        jobject attr = newPlain(mEnv, DOC_PACKAGE "Attr");
        if (attr == nullptr || !fillPoints(attr, info)) return;
        call(&DelegateRef::update, state, attr);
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
            logError("无法找到 frame 字段");
            return;
        }
        jfieldID attrField = findField(mEnv, infoClass, "attr", "L" DOC_PACKAGE "Attr;");
        if (attrField == nullptr) return;
        mEnv->SetObjectField(infoObj, frameField, frameObj);
        mEnv->SetObjectField(infoObj, attrField, attr);
        call(&DelegateRef::finish, (jint)0, infoObj);
    }

private:
    // Each up-call's local references go with its own local frame.
    struct LocalFrame {
        explicit LocalFrame(JavaDelegate* d) : env(d->mEnv) {
            // After the delegate threw, its exception stays pending for Java.
            if (d->mStopped || !delegateSet()) return;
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
            logError("Attr.points holds ", length, " floats, 8 are needed: no update sent.");
            return false;
        }
        const CardResult::Card& c = info.cards[0];
        const jfloat values[8] = {(jfloat)c.p1.x, (jfloat)c.p1.y, (jfloat)c.p2.x, (jfloat)c.p2.y,
                                  (jfloat)c.p3.x, (jfloat)c.p3.y, (jfloat)c.p4.x, (jfloat)c.p4.y};
        mEnv->SetFloatArrayRegion(points, 0, 8, values);
        return !cleared(mEnv);
    }

    // A count on the current delegate for the length of one call.
    struct Hold {
        explicit Hold(JNIEnv* e) : env(e) {
            std::lock_guard<quil::FairLock> lock(gState);
            record = callbackObj.hold();
        }
        ~Hold() {
            void* last;
            {
                std::lock_guard<quil::FairLock> lock(gState);
                last = callbackObj.drop(record);
            }
            deleteDelegate(env, last);
        }
        JNIEnv* env;
        quil::DelegateSlot::Record* record;
    };

    // The arguments are built first: their constructors are Java code that may
    // change the delegate, so it is taken only here. From the count to the call
    // there is no VM call: a delegate dropped meanwhile by another thread gets
    // at most this one call, already committed.
    template <typename... Args>
    void call(jmethodID DelegateRef::*method, Args... args) {
        Hold hold(mEnv);
        if (hold.record == nullptr) return;
        const DelegateRef& delegate = *static_cast<const DelegateRef*>(hold.record->handle);
        if (delegate.*method == nullptr) return;
        mEnv->CallVoidMethod(delegate.object, delegate.*method, args...);
        if (mEnv->ExceptionCheck()) {
            mStopped = true;
        }
    }

    JNIEnv* mEnv;
    bool mStopped = false;
};

// The guide array of config, read whole: false when the object, its field or
// its elements cannot be read. Takes up to 8 elements into guide.
bool readGuide(JNIEnv* env, jobject config, float guide[8], jsize* n) {
    if (config == nullptr) {
        return false;
    }
    jclass cls = env->GetObjectClass(config);
    jfieldID field = findField(env, cls, "points", "[F");
    env->DeleteLocalRef(cls);
    if (field == nullptr) {
        return false;
    }
    jfloatArray points = (jfloatArray)env->GetObjectField(config, field);
    if (points == nullptr) {
        return false;
    }
    *n = env->GetArrayLength(points);
    jfloat* values = env->GetFloatArrayElements(points, nullptr);
    if (cleared(env) || values == nullptr) {
        env->DeleteLocalRef(points);
        return false;
    }
    for (jsize i = 0; i < *n && i < 8; ++i) {
        guide[i] = values[i];
    }
    env->ReleaseFloatArrayElements(points, values, 0);
    env->DeleteLocalRef(points);
    return true;
}

jboolean nativeConfig(JNIEnv* env, jobject, jobject delegate, jobject config) {
    if (delegate == nullptr) {
        return JNI_FALSE;
    }
    DelegateRef* ref = newDelegateRef(env, delegate);
    // Only the caller's objects are read: no lock needed for that.
    float guide[8] = {};
    jsize n = 0;
    const bool read = readGuide(env, config, guide, &n);
    void* replaced;
    {
        // The delegate is taken even when the guide cannot be read.
        std::lock_guard<quil::FairLock> lock(gState);
        replaced = callbackObj.replace(ref);
        if (read) scanState.setGuide(guide, (int)n);
    }
    deleteDelegate(env, replaced);
    return read ? JNI_TRUE : JNI_FALSE;
}

jboolean nativeInit(JNIEnv* env, jobject, jobject context, jstring modelDir, jobject options) {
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
        std::lock_guard<quil::FairLock> lock(gState);
        return faceDetector.Build(dir.c_str(), VostraKVX::CV::RGB) ? JNI_TRUE : JNI_FALSE;
    } catch (const std::exception& e) {
        logError("init failed: ", e.what());
        return JNI_FALSE;
    }
}

jint intField(JNIEnv* env, jobject obj, jfieldID field) {
    return env->GetIntField(obj, field);
}

jboolean nativeProcessImage(JNIEnv* env, jobject, jobject frame) {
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
        logError("processImage: the frame lacks one of its fields.");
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
    quil::FrameBuffers own;
    quil::FrameBuffers* buffers = &own;
    quil::FrameDecision decision;
    bool ok = false;
    {
        // The computation under the lock: the kept buffers, the core, the scan state.
        std::lock_guard<quil::FairLock> lock(gState);
        try {
            if (!gFrameBuffers.busy) {
                buffers = &gFrameBuffers;
                buffers->busy = true;
            }
            // Copied into the buffer: the VM neither pins nor copies the array for us.
            buffers->nv21.resize((size_t)length);
            env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte*>(buffers->nv21.data()));
            ok = !cleared(env) && quil::decideFrame(faceDetector, scanState, buffers->nv21.data(), length, width,
                                                    height, rotation, *buffers, decision);
        } catch (const std::exception& e) {
            logError("processImage failed: ", e.what());
            ok = false;
        }
    }
    // The up-calls without it; the buffers stay this frame's until they are done.
    if (ok) {
        try {
            JavaDelegate delegate(env);
            quil::deliver(decision.calls, decision.info, decision.image, &delegate);
        } catch (const std::exception& e) {
            logError("processImage failed: ", e.what());
            ok = false;
        }
    }
    // What the decision leaves for after the up-calls, also when they failed.
    const bool resetAfter = decision.calls.resetAfter;
    if (buffers == &gFrameBuffers || resetAfter) {
        std::lock_guard<quil::FairLock> lock(gState);
        if (buffers == &gFrameBuffers) gFrameBuffers.busy = false;
        scanState.afterCalls(decision.calls);
    }
    env->DeleteLocalRef(data);
    return ok ? JNI_TRUE : JNI_FALSE;
}

void nativeReset(JNIEnv*, jobject) {
    std::lock_guard<quil::FairLock> lock(gState);
    scanState.reset();
}

void nativeRelease(JNIEnv* env, jobject) {
    void* released;
    {
        std::lock_guard<quil::FairLock> lock(gState);
        released = callbackObj.replace(nullptr);
        scanState.reset();
    }
    deleteDelegate(env, released);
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
        logError("Can't find ", kIdentityDocClass);
        return false;
    }
    const jint result = env->RegisterNatives(cls, kNatives, sizeof(kNatives) / sizeof(kNatives[0]));
    env->DeleteLocalRef(cls);
    if (cleared(env) || result < 0) {
        logError("Can't register the natives of ", kIdentityDocClass);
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
