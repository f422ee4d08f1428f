#ifndef KVX_TESTS_DETECTOR_FAKEVM_HPP
#define KVX_TESTS_DETECTOR_FAKEVM_HPP

#include <jni.h>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small Java VM for the detector's JNI layer, natively and under the
// sanitizers: the classes the detector uses, objects, arrays and strings,
// local frames, global references, pending exceptions and one environment per
// thread. It holds the detector to the JNI rules a real VM checks (nothing but
// the permitted calls while an exception is pending, no use of a deleted
// global reference, an environment only on its own thread, balanced local
// frames within their capacity) and records each broken rule as a fault.
namespace kvxtest {
namespace vm {

struct Class;
class Env;

// One up-call or constructor call: the method and its arguments in order.
struct Call {
    std::string method;
    std::vector<int> ints;
    std::vector<struct Object*> objects;
};

struct Object : std::enable_shared_from_this<Object> {
    enum Kind { Instance, ClassObject, GlobalRef };
    Kind kind = Instance;
    const Class* cls = nullptr;           // an instance's class, or the class a class object stands for
    std::map<std::string, int> ints;      // int fields
    std::map<std::string, std::shared_ptr<Object>> fields;
    std::vector<jbyte> bytes;             // byte[]
    std::vector<jfloat> floats;           // float[]
    std::string text;                     // String
    // A delegate's methods run this (on the calling thread).
    std::function<void(Env&, const Call&)> onCall;
    // A global reference: what it refers to, and whether it was deleted.
    std::shared_ptr<Object> target;
    std::atomic<bool> live{false};
};

struct Member {
    std::string name, sig;
};

struct Class {
    std::string name;
    // Deques: members are handed out by address (jfieldID, jmethodID).
    std::deque<Member> fields;
    std::deque<Member> methods;
    Object object; // the class object FindClass and GetObjectClass answer
    // What the constructor "<init>" does to a new instance.
    std::function<void(Object&, const Call&)> construct;
};

class Vm;

class Env {
public:
    explicit Env(Vm* vm);
    JNIEnv* jni() {
        return &mBase.jni;
    }
    Vm& vm() {
        return *mVm;
    }
    // Throws a Java exception: pending until the native returns or clears it.
    void raise(const std::string& what);
    bool pending() const {
        return mPending;
    }
    std::string exception() const {
        return mException;
    }
    // Called at the entry of every JNI function on this thread with its name
    // (a test stalls the thread there).
    std::function<void(const char*)> onEntry;

    // Runs one native call as the VM does: a local frame of 16 around it, no
    // exception pending before it; the exception it leaves is answered.
    template <typename F>
    void native(F body) {
        beginNative();
        body(jni());
        endNative();
    }
    // Clears what the last native left pending (the Java caller caught it).
    void catchPending() {
        mPending = false;
        mException.clear();
    }

private:
    friend struct Functions;
    struct Frame {
        int capacity;
        std::vector<std::shared_ptr<Object>> refs;
    };
    struct Base {
        JNIEnv jni;
        Env* self;
    } mBase;
    static Env& of(JNIEnv* env) {
        return *reinterpret_cast<Base*>(env)->self;
    }
    // Every JNI function starts here.
    void enter(const char* function, bool allowedWhilePending = false);
    Object* resolve(jobject ref, const char* function);
    jobject local(const std::shared_ptr<Object>& object);
    void beginNative();
    void endNative();

    Vm* mVm;
    std::thread::id mOwner;
    std::vector<Frame> mFrames;
    std::vector<size_t> mNativeMarks; // frames below each native under way
    bool mPending = false;
    std::string mException;
};

// The natives as the detector registers them.
struct Natives {
    jboolean (*config)(JNIEnv*, jobject, jobject, jobject) = nullptr;
    jboolean (*init)(JNIEnv*, jobject, jobject, jstring, jobject) = nullptr;
    jboolean (*processImage)(JNIEnv*, jobject, jobject) = nullptr;
    void (*reset)(JNIEnv*, jobject) = nullptr;
    void (*release)(JNIEnv*, jobject) = nullptr;
};

class Vm {
public:
    // Defines the application's classes and two delegate classes: one with
    // the three methods of the delegate interface, one without handleEvent.
    Vm();
    ~Vm();
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;

    // This thread's environment (made on first use).
    Env& env();
    const Class* findClass(const std::string& name) const;

    std::shared_ptr<Object> newObject(const Class* cls);
    std::shared_ptr<Object> newString(const std::string& text);
    std::shared_ptr<Object> newFloats(std::vector<jfloat> values);
    std::shared_ptr<Object> newBytes(std::vector<jbyte> values);
    // A Frame object over NV21 bytes; a Config object over a guide (null: no array).
    std::shared_ptr<Object> newFrame(const std::vector<uint8_t>& nv21, int width, int height, int rotation);
    std::shared_ptr<Object> newConfig(const std::vector<float>* guide);
    // A delegate (of a class lacking handleEvent when withEvent is false) whose
    // methods run handler.
    std::shared_ptr<Object> newDelegate(std::function<void(Env&, const Call&)> handler, bool withEvent = true);

    // Runs the library's JNI_OnLoad; false when it refuses or a native is missing.
    bool load();
    const Natives& natives() const {
        return mNatives;
    }

    // Broken rules so far, and global references not yet deleted.
    std::vector<std::string> faults() const;
    void fault(const std::string& what);
    int liveGlobalRefs() const;

private:
    friend struct Functions;
    friend class Env;
    Class* define(const std::string& name, std::vector<Member> fields, std::vector<Member> methods);
    jobject newGlobal(const std::shared_ptr<Object>& target);
    bool deleteGlobal(Object* ref);

    JNINativeInterface_ mFunctions;
    JNIInvokeInterface_ mInvoke;
    struct {
        JavaVM javaVm;
        Vm* self;
    } mJavaVm;
    std::deque<Class> mClasses;
    mutable std::mutex mMutex; // guards everything below
    std::map<std::thread::id, std::unique_ptr<Env>> mEnvs;
    std::deque<std::unique_ptr<Object>> mGlobals;
    std::map<std::string, void*> mRegistered;
    Natives mNatives;
    std::vector<std::string> mFaults;
};

} // namespace vm
} // namespace kvxtest

#endif
