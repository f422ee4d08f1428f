/*
 * Plays the Java VM in plain C++: a table of static functions answers JNI calls from an in-memory
 * model of classes, objects and arrays. A JNIEnv call finds its Env from the pointer, passes
 * enter() to check thread and pending exception, turns handles into Object pointers with
 * resolve(), and hands out new references through local(), which stores them in the top frame.
 * Broken rules go to Vm::fault(), which records them and lets the call carry on. load() must run
 * before natives() holds usable pointers. The Vm mutex is not recursive, so code holding it must
 * not call fault() or env().
 */
#include "FakeVm.hpp"
#include <stdarg.h>
#include <string.h>
#include <type_traits>

namespace kvxtest {
namespace vm {

namespace {
#define DOC "com/vostra/quil/verify/base/algorithm/doc/"
// fault() drops what comes after this many entries, so a rule broken again and again cannot grow
// the list without end.
const size_t kMaxFaults = 64;

// The aliasing constructor with an empty owner: get() answers the object, yet nothing is counted
// or freed. Class objects need this because they are members of a Class and not allocated by
// themselves, while local() takes a shared_ptr.
std::shared_ptr<Object> unowned(Object* object) {
    return std::shared_ptr<Object>(std::shared_ptr<Object>(), object);
}
} // namespace

// The JNI functions the detector calls; each enters its environment first.
struct Functions {
    static Object* classOf(Env& e, jobject cls, const char* function) {
        Object* o = e.resolve(cls, function);
        if (o == nullptr || o->kind != Object::ClassObject) {
            e.vm().fault(std::string(function) + ": not a class");
            return nullptr;
        }
        return o;
    }
    // The member `id` names, when it is one of the class's own.
    static const Member* memberOf(Env& e, const Class* cls, const void* id, bool field, const char* function) {
        // An id is the address of a Member, so it is compared as a pointer and not read through.
        // An id taken from another class fails even when name and signature are the same, as with
        // handleUpdate of the two delegate classes.
        for (const Member& m : field ? cls->fields : cls->methods) {
            if (&m == id) return &m;
        }
        e.vm().fault(std::string(function) + ": an id that is not a member of " + cls->name);
        return nullptr;
    }
    static const Member* find(Env& e, jclass cls, const char* name, const char* sig, bool field,
                              const char* function) {
        Object* c = classOf(e, cls, function);
        if (c == nullptr) return nullptr;
        // Name and signature both have to match; no superclass is searched. A miss leaves a Java
        // error pending but is no fault: handleEvent on quiltest/DelegateWithoutEvent ends with
        // NoSuchMethodError and nullptr.
        for (const Member& m : field ? c->cls->fields : c->cls->methods) {
            if (m.name == name && m.sig == sig) return &m;
        }
        e.raise(std::string(field ? "java/lang/NoSuchFieldError: " : "java/lang/NoSuchMethodError: ") + name);
        return nullptr;
    }
    // The arguments of a method with signature sig; only ints and references occur.
    static Call decode(Env& e, const Member& m, va_list args) {
        Call call;
        call.method = m.name;
        // Starts at 1 to skip the opening bracket. For "([BIIIII)V" the first pass takes "[B" as
        // one object and the next five passes one int each.
        for (size_t i = 1; i < m.sig.size() && m.sig[i] != ')'; ++i) {
            const char c = m.sig[i];
            if (c == 'I') {
                call.ints.push_back(va_arg(args, jint));
                continue;
            }
            // The size of an unknown argument is not known, so decoding cannot step over it and
            // stops with what it has.
            if (c != 'L' && c != '[') {
                e.vm().fault("a signature the fake VM does not decode: " + m.sig);
                break;
            }
            while (m.sig[i] == '[') ++i;
            // Moves to the semicolon, and the loop's own ++i goes on to the next parameter. For a
            // primitive array i already stands on the element letter, such as the B of "[B".
            if (m.sig[i] == 'L') i = m.sig.find(';', i);
            // Resolving strips global references, so a handler gets the object itself. A null
            // argument keeps its place as nullptr, which leaves later ones at their index.
            call.objects.push_back(e.resolve(va_arg(args, jobject), m.name.c_str()));
        }
        return call;
    }
    static size_t lengthOf(const Object* o) {
        return o->cls->name == "[B" ? o->bytes.size() : o->floats.size();
    }
    static bool inRange(Env& e, Object* array, jsize start, jsize len) {
        // The sign tests come first, so the casts see no negative value, and the sum is made in
        // size_t, where two large jsize values do not overflow. With 8 elements, start 4 and len 4
        // pass, while start 5 and len 4 raise.
        if (array == nullptr || start < 0 || len < 0 || (size_t)start + (size_t)len > lengthOf(array)) {
            e.raise("java/lang/ArrayIndexOutOfBoundsException");
            return false;
        }
        return true;
    }

    static jclass FindClass(JNIEnv* env, const char* name) {
        Env& e = Env::of(env);
        e.enter("FindClass");
        const Class* cls = e.vm().findClass(name);
        if (cls == nullptr) {
            e.raise(std::string("java/lang/NoClassDefFoundError: ") + name);
            return nullptr;
        }
        return (jclass)e.local(unowned(const_cast<Object*>(&cls->object)));
    }
    static jclass GetObjectClass(JNIEnv* env, jobject obj) {
        Env& e = Env::of(env);
        e.enter("GetObjectClass");
        Object* o = e.resolve(obj, "GetObjectClass");
        // A class object has a Class in cls too, so without the kind test a class would be
        // answered as its own class.
        if (o == nullptr || o->kind != Object::Instance) {
            e.vm().fault("GetObjectClass of a null reference or a class");
            return nullptr;
        }
        return (jclass)e.local(unowned(const_cast<Object*>(&o->cls->object)));
    }
    static jfieldID GetFieldID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
        Env& e = Env::of(env);
        e.enter("GetFieldID");
        return (jfieldID)find(e, cls, name, sig, true, "GetFieldID");
    }
    static jmethodID GetMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
        Env& e = Env::of(env);
        e.enter("GetMethodID");
        return (jmethodID)find(e, cls, name, sig, false, "GetMethodID");
    }
    static jint GetIntField(JNIEnv* env, jobject obj, jfieldID id) {
        Env& e = Env::of(env);
        e.enter("GetIntField");
        Object* o = e.resolve(obj, "GetIntField");
        const Member* m = o != nullptr ? memberOf(e, o->cls, id, true, "GetIntField") : nullptr;
        if (m == nullptr) return 0;
        auto it = o->ints.find(m->name);
        return it != o->ints.end() ? it->second : 0;
    }
    static jobject GetObjectField(JNIEnv* env, jobject obj, jfieldID id) {
        Env& e = Env::of(env);
        e.enter("GetObjectField");
        Object* o = e.resolve(obj, "GetObjectField");
        const Member* m = o != nullptr ? memberOf(e, o->cls, id, true, "GetObjectField") : nullptr;
        if (m == nullptr) return nullptr;
        auto it = o->fields.find(m->name);
        // A missing entry and a stored null both answer null without using a slot of the local
        // frame. Otherwise the local reference holds the object even if the field is overwritten
        // later.
        return it != o->fields.end() && it->second ? e.local(it->second) : nullptr;
    }
    static void SetObjectField(JNIEnv* env, jobject obj, jfieldID id, jobject value) {
        Env& e = Env::of(env);
        e.enter("SetObjectField");
        Object* o = e.resolve(obj, "SetObjectField");
        const Member* m = o != nullptr ? memberOf(e, o->cls, id, true, "SetObjectField") : nullptr;
        if (m == nullptr) return;
        // Resolved before it is stored, so that the field refers to the object itself and not to a
        // global reference that may be deleted. Null clears the field.
        Object* v = e.resolve(value, "SetObjectField");
        o->fields[m->name] = v != nullptr ? v->shared_from_this() : nullptr;
    }
    static jsize GetArrayLength(JNIEnv* env, jarray array) {
        Env& e = Env::of(env);
        e.enter("GetArrayLength");
        Object* o = e.resolve(array, "GetArrayLength");
        return o != nullptr ? (jsize)lengthOf(o) : 0;
    }
    static void GetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, jbyte* buf) {
        Env& e = Env::of(env);
        e.enter("GetByteArrayRegion");
        Object* o = e.resolve(array, "GetByteArrayRegion");
        if (inRange(e, o, start, len)) memcpy(buf, o->bytes.data() + start, (size_t)len);
    }
    static void SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, const jbyte* buf) {
        Env& e = Env::of(env);
        e.enter("SetByteArrayRegion");
        Object* o = e.resolve(array, "SetByteArrayRegion");
        if (inRange(e, o, start, len)) memcpy(o->bytes.data() + start, buf, (size_t)len);
    }
    static void SetFloatArrayRegion(JNIEnv* env, jfloatArray array, jsize start, jsize len, const jfloat* buf) {
        Env& e = Env::of(env);
        e.enter("SetFloatArrayRegion");
        Object* o = e.resolve(array, "SetFloatArrayRegion");
        if (inRange(e, o, start, len)) memcpy(o->floats.data() + start, buf, sizeof(jfloat) * (size_t)len);
    }
    static jbyteArray NewByteArray(JNIEnv* env, jsize len) {
        Env& e = Env::of(env);
        e.enter("NewByteArray");
        if (len < 0) {
            e.raise("java/lang/NegativeArraySizeException");
            return nullptr;
        }
        return (jbyteArray)e.local(e.vm().newBytes(std::vector<jbyte>((size_t)len)));
    }
    static jfloat* GetFloatArrayElements(JNIEnv* env, jfloatArray array, jboolean* isCopy) {
        // An address to give out for an empty array: data() of an empty vector may be null, and to
        // a JNI caller null means failure.
        static jfloat none[1];
        Env& e = Env::of(env);
        e.enter("GetFloatArrayElements");
        Object* o = e.resolve(array, "GetFloatArrayElements");
        if (isCopy != nullptr) *isCopy = JNI_FALSE;
        if (o == nullptr) return nullptr;
        // Points straight into the object, which is why isCopy is false and
        // ReleaseFloatArrayElements() has nothing to copy back.
        return o->floats.empty() ? none : o->floats.data();
    }
    static void ReleaseFloatArrayElements(JNIEnv* env, jfloatArray, jfloat*, jint) {
        Env::of(env).enter("ReleaseFloatArrayElements", true);
    }
    static jstring NewStringUTF(JNIEnv* env, const char* utf) {
        Env& e = Env::of(env);
        e.enter("NewStringUTF");
        return (jstring)e.local(e.vm().newString(utf));
    }
    static const char* GetStringUTFChars(JNIEnv* env, jstring str, jboolean* isCopy) {
        Env& e = Env::of(env);
        e.enter("GetStringUTFChars");
        Object* o = e.resolve(str, "GetStringUTFChars");
        if (isCopy != nullptr) *isCopy = JNI_FALSE;
        return o != nullptr ? o->text.c_str() : nullptr;
    }
    static void ReleaseStringUTFChars(JNIEnv* env, jstring, const char*) {
        Env::of(env).enter("ReleaseStringUTFChars", true);
    }
    static jobject NewObjectV(JNIEnv* env, jclass cls, jmethodID id, va_list args) {
        Env& e = Env::of(env);
        e.enter("NewObjectV");
        Object* c = classOf(e, cls, "NewObjectV");
        const Member* m = c != nullptr ? memberOf(e, c->cls, id, false, "NewObjectV") : nullptr;
        if (m == nullptr || m->name != "<init>") return nullptr;
        const Call call = decode(e, *m, args);
        std::shared_ptr<Object> o = e.vm().newObject(c->cls);
        // A class without a construct function, such as State or Info, gives an object with no
        // fields set, which the getters read as 0 or null.
        if (c->cls->construct) c->cls->construct(*o, call);
        return e.local(o);
    }
    static void CallVoidMethodV(JNIEnv* env, jobject obj, jmethodID id, va_list args) {
        Env& e = Env::of(env);
        e.enter("CallVoidMethodV");
        Object* o = e.resolve(obj, "CallVoidMethodV");
        const Member* m = o != nullptr ? memberOf(e, o->cls, id, false, "CallVoidMethodV") : nullptr;
        if (m == nullptr) return;
        const Call call = decode(e, *m, args);
        if (!o->onCall) {
            e.vm().fault("CallVoidMethodV on an object without methods");
            return;
        }
        // One handler serves the methods of a delegate and tells them apart by call.method. It
        // runs inside the native that made the call, so an exception it raises is pending when
        // this returns.
        o->onCall(e, call);
    }
    static jboolean ExceptionCheck(JNIEnv* env) {
        Env& e = Env::of(env);
        e.enter("ExceptionCheck", true);
        return e.mPending ? JNI_TRUE : JNI_FALSE;
    }
    static void ExceptionClear(JNIEnv* env) {
        Env& e = Env::of(env);
        e.enter("ExceptionClear", true);
        e.catchPending();
    }
    static jint PushLocalFrame(JNIEnv* env, jint capacity) {
        Env& e = Env::of(env);
        e.enter("PushLocalFrame", true);
        if (capacity <= 0) return JNI_ERR;
        e.mFrames.push_back(Env::Frame{capacity, {}});
        return JNI_OK;
    }
    static jobject PopLocalFrame(JNIEnv* env, jobject result) {
        Env& e = Env::of(env);
        e.enter("PopLocalFrame", true);
        // The frame beginNative() made is not the native's to pop. In an outermost native the mark
        // is 0 and the size 1, so a pop without a push fails; after one PushLocalFrame() the size
        // is 2 and it passes.
        if (e.mNativeMarks.empty() || e.mFrames.size() <= e.mNativeMarks.back() + 1) {
            e.vm().fault("PopLocalFrame without a frame of its own");
            return nullptr;
        }
        Object* kept = e.resolve(result, "PopLocalFrame");
        // A strong pointer taken before the pop, since the frame may hold the last one to the
        // result. The result is then entered in the frame below and uses one slot there.
        std::shared_ptr<Object> keep = kept != nullptr ? kept->shared_from_this() : nullptr;
        e.mFrames.pop_back();
        return keep ? e.local(keep) : nullptr;
    }
    static jobject NewGlobalRef(JNIEnv* env, jobject obj) {
        Env& e = Env::of(env);
        e.enter("NewGlobalRef");
        Object* o = e.resolve(obj, "NewGlobalRef");
        return o != nullptr ? e.vm().newGlobal(o->shared_from_this()) : nullptr;
    }
    static void DeleteGlobalRef(JNIEnv* env, jobject ref) {
        Env& e = Env::of(env);
        e.enter("DeleteGlobalRef", true);
        if (ref != nullptr && !e.vm().deleteGlobal(reinterpret_cast<Object*>(ref))) {
            e.vm().fault("DeleteGlobalRef of a reference that is not a live global one");
        }
    }
    static void DeleteLocalRef(JNIEnv* env, jobject ref) {
        Env& e = Env::of(env);
        e.enter("DeleteLocalRef", true);
        Object* o = reinterpret_cast<Object*>(ref);
        // Newest frame first, and one entry only: an object handed out twice has the same address
        // both times, so each delete drops one of its entries.
        for (auto f = e.mFrames.rbegin(); o != nullptr && f != e.mFrames.rend(); ++f) {
            for (auto it = f->refs.begin(); it != f->refs.end(); ++it) {
                if (it->get() == o) {
                    f->refs.erase(it);
                    return;
                }
            }
        }
        // Otherwise an argument of the native: the VM lets it be deleted too.
    }
    static jint RegisterNatives(JNIEnv* env, jclass cls, const JNINativeMethod* methods, jint n) {
        Env& e = Env::of(env);
        e.enter("RegisterNatives");
        if (classOf(e, cls, "RegisterNatives") == nullptr) return JNI_ERR;
        // Taken after classOf(), because that may call fault(), which locks the same mutex.
        std::lock_guard<std::mutex> lock(e.vm().mMutex);
        for (jint i = 0; i < n; ++i) e.vm().mRegistered[methods[i].name] = methods[i].fnPtr;
        return JNI_OK;
    }
    static jint GetEnv(JavaVM* javaVm, void** penv, jint version) {
        // Works because javaVm is the first member of that struct and so shares its address. The
        // environment answered is that of the calling thread, made now if it has none yet.
        Vm* vm = reinterpret_cast<decltype(Vm::mJavaVm)*>(javaVm)->self;
        if (version != JNI_VERSION_1_6) return JNI_EVERSION;
        *penv = vm->env().jni();
        return JNI_OK;
    }
};

// The owner is the constructing thread, so env() has to build the object on the thread that will
// use it. Environments share the function table of the Vm, and self leads of() back from the
// JNIEnv pointer.
Env::Env(Vm* vm) : mVm(vm), mOwner(std::this_thread::get_id()) {
    mBase.jni.functions = &vm->mFunctions;
    mBase.self = this;
}

void Env::raise(const std::string& what) {
    if (mPending) mVm->fault("an exception thrown over a pending one: " + what);
    mPending = true;
    mException = what;
}

// Neither check stops the call: the fault is recorded and the function does its work. onEntry
// comes last, so a test that stalls the thread there finds the faults already on record.
void Env::enter(const char* function, bool allowedWhilePending) {
    if (std::this_thread::get_id() != mOwner) {
        mVm->fault(std::string(function) + ": an environment used on another thread");
    }
    if (mPending && !allowedWhilePending) {
        mVm->fault(std::string(function) + " called with " + mException + " pending");
    }
    if (onEntry) onEntry(function);
}

Object* Env::resolve(jobject ref, const char* function) {
    Object* o = reinterpret_cast<Object*>(ref);
    if (o == nullptr || o->kind != Object::GlobalRef) return o;
    // A deleted reference still answers its target, which deleteGlobal() leaves in place, so the
    // caller runs on after the fault.
    if (!o->live) mVm->fault(std::string(function) + ": a deleted global reference");
    return o->target.get();
}

jobject Env::local(const std::shared_ptr<Object>& object) {
    if (mFrames.empty()) {
        mVm->fault("a local reference made outside a native call");
        return reinterpret_cast<jobject>(object.get());
    }
    Frame& top = mFrames.back();
    top.refs.push_back(object);
    // Equality gives one fault when the limit is crossed: in a frame of 16 the 17th reference is
    // reported, the 18th is not.
    if (top.refs.size() == (size_t)top.capacity + 1) {
        mVm->fault("more local references than the frame's capacity of " + std::to_string(top.capacity));
    }
    return reinterpret_cast<jobject>(object.get());
}

void Env::beginNative() {
    if (mPending) mVm->fault("a native entered with an exception pending");
    // The depth before this native's own frame: 0 for an outermost native, and 1 for one called
    // from its up-call if the outer one pushed no frame.
    mNativeMarks.push_back(mFrames.size());
    mFrames.push_back(Frame{16, {}});
}

void Env::endNative() {
    // A nested native returns onto the frames of the up-call that made it.
    const size_t mark = mNativeMarks.back();
    mNativeMarks.pop_back();
    // resize() also drops frames the native left behind, so they do not upset the caller's.
    if (mFrames.size() != mark + 1) mVm->fault("a native returned with unbalanced local frames");
    mFrames.resize(mark);
}

Vm::Vm() {
    // Entries not assigned below stay null. A JNI function the detector starts to use needs both a
    // version in Functions and a line here.
    memset(&mFunctions, 0, sizeof(mFunctions));
    mFunctions.FindClass = Functions::FindClass;
    mFunctions.GetObjectClass = Functions::GetObjectClass;
    mFunctions.GetFieldID = Functions::GetFieldID;
    mFunctions.GetMethodID = Functions::GetMethodID;
    mFunctions.GetIntField = Functions::GetIntField;
    mFunctions.GetObjectField = Functions::GetObjectField;
    mFunctions.SetObjectField = Functions::SetObjectField;
    mFunctions.GetArrayLength = Functions::GetArrayLength;
    mFunctions.GetByteArrayRegion = Functions::GetByteArrayRegion;
    mFunctions.SetByteArrayRegion = Functions::SetByteArrayRegion;
    mFunctions.SetFloatArrayRegion = Functions::SetFloatArrayRegion;
    mFunctions.NewByteArray = Functions::NewByteArray;
    mFunctions.GetFloatArrayElements = Functions::GetFloatArrayElements;
    mFunctions.ReleaseFloatArrayElements = Functions::ReleaseFloatArrayElements;
    mFunctions.NewStringUTF = Functions::NewStringUTF;
    mFunctions.GetStringUTFChars = Functions::GetStringUTFChars;
    mFunctions.ReleaseStringUTFChars = Functions::ReleaseStringUTFChars;
    // The C++ wrappers NewObject() and CallVoidMethod() of jni.h pass their arguments on as a
    // va_list to the V forms, so these two entries serve them.
    mFunctions.NewObjectV = Functions::NewObjectV;
    mFunctions.CallVoidMethodV = Functions::CallVoidMethodV;
    mFunctions.ExceptionCheck = Functions::ExceptionCheck;
    mFunctions.ExceptionClear = Functions::ExceptionClear;
    mFunctions.PushLocalFrame = Functions::PushLocalFrame;
    mFunctions.PopLocalFrame = Functions::PopLocalFrame;
    mFunctions.NewGlobalRef = Functions::NewGlobalRef;
    mFunctions.DeleteGlobalRef = Functions::DeleteGlobalRef;
    mFunctions.DeleteLocalRef = Functions::DeleteLocalRef;
    mFunctions.RegisterNatives = Functions::RegisterNatives;
    memset(&mInvoke, 0, sizeof(mInvoke));
    mInvoke.GetEnv = Functions::GetEnv;
    mJavaVm.javaVm.functions = &mInvoke;
    mJavaVm.self = this;

    define("java/lang/String", {}, {});
    define("[B", {}, {});
    define("[F", {}, {});
    define("com/vostra/quil/verify/service/ocr/IdentityDoc", {}, {});
    define(DOC "Config", {{"points", "[F"}}, {});
    Class* frameClass = define(DOC "Frame",
                          {{"data", "[B"}, {"width", "I"}, {"height", "I"}, {"rotation", "I"}, {"format", "I"},
                           {"flags", "I"}},
                          {{"<init>", "([BIIIII)V"}});
    frameClass->construct = [](Object& o, const Call& c) {
        // The order follows the constructor's signature: objects[0] is the byte array, and ints[0]
        // to ints[4] belong to the names below in turn. A change of the signature has to be made
        // here too.
        o.fields["data"] = c.objects[0] != nullptr ? c.objects[0]->shared_from_this() : nullptr;
        const char* names[5] = {"width", "height", "rotation", "format", "flags"};
        for (int i = 0; i < 5; ++i) o.ints[names[i]] = c.ints[(size_t)i];
    };
    define(DOC "State", {}, {{"<init>", "()V"}});
    Class* attrClass = define(DOC "Attr", {{"points", "[F"}}, {{"<init>", "()V"}});
    // A new Attr has an array of 8 zeros from the start, so native code can write into it without
    // making one. The captured Vm outlives this function because it owns the class.
    attrClass->construct = [this](Object& o, const Call&) { o.fields["points"] = newFloats(std::vector<jfloat>(8)); };
    define(DOC "Info", {{"frame", "L" DOC "Frame;"}, {"attr", "L" DOC "Attr;"}}, {{"<init>", "()V"}});
    const Member event{"handleEvent", "(ILjava/lang/String;)V"};
    const Member update{"handleUpdate", "(L" DOC "State;L" DOC "Attr;)V"};
    const Member finish{"handleFinish", "(IL" DOC "Info;)V"};
    define("quiltest/Delegate", {}, {event, update, finish});
    define("quiltest/DelegateWithoutEvent", {}, {update, finish});
}

Vm::~Vm() = default;

Class* Vm::define(const std::string& name, std::vector<Member> fields, std::vector<Member> methods) {
    // Built in place in a deque, where later additions do not move earlier entries: class objects
    // are handed out by address, and object.cls points back at its own Class.
    mClasses.emplace_back();
    Class& c = mClasses.back();
    c.name = name;
    c.fields.assign(fields.begin(), fields.end());
    c.methods.assign(methods.begin(), methods.end());
    c.object.kind = Object::ClassObject;
    c.object.cls = &c;
    return &c;
}

// Reads without the mutex, as classes are added in the constructor only.
const Class* Vm::findClass(const std::string& name) const {
    for (const Class& c : mClasses) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

Env& Vm::env() {
    std::lock_guard<std::mutex> lock(mMutex);
    // operator[] makes an empty slot on a thread's first call. The Env is held by pointer, so the
    // reference answered stays good while other threads add theirs.
    std::unique_ptr<Env>& e = mEnvs[std::this_thread::get_id()];
    if (!e) e.reset(new Env(this));
    return *e;
}

// make_shared is needed here: shared_from_this() in the JNI functions works only on an object that
// a shared_ptr owns.
std::shared_ptr<Object> Vm::newObject(const Class* cls) {
    auto o = std::make_shared<Object>();
    o->cls = cls;
    return o;
}

std::shared_ptr<Object> Vm::newString(const std::string& text) {
    auto o = newObject(findClass("java/lang/String"));
    o->text = text;
    return o;
}

std::shared_ptr<Object> Vm::newFloats(std::vector<jfloat> values) {
    auto o = newObject(findClass("[F"));
    o->floats = std::move(values);
    return o;
}

std::shared_ptr<Object> Vm::newBytes(std::vector<jbyte> values) {
    auto o = newObject(findClass("[B"));
    o->bytes = std::move(values);
    return o;
}

// Sets the fields directly instead of going through construct. Bytes above 127 become negative
// jbytes with the same bits, and the length is not compared with width and height.
std::shared_ptr<Object> Vm::newFrame(const std::vector<uint8_t>& nv21, int width, int height, int rotation) {
    auto o = newObject(findClass(DOC "Frame"));
    o->fields["data"] = newBytes(std::vector<jbyte>(nv21.begin(), nv21.end()));
    o->ints = {{"width", width}, {"height", height}, {"rotation", rotation}, {"format", 0}, {"flags", 0}};
    return o;
}

std::shared_ptr<Object> Vm::newConfig(const std::vector<float>* guide) {
    auto o = newObject(findClass(DOC "Config"));
    o->fields["points"] = guide != nullptr ? newFloats(*guide) : nullptr;
    return o;
}

std::shared_ptr<Object> Vm::newDelegate(std::function<void(Env&, const Call&)> handler, bool withEvent) {
    auto o = newObject(findClass(withEvent ? "quiltest/Delegate" : "quiltest/DelegateWithoutEvent"));
    o->onCall = std::move(handler);
    return o;
}

bool Vm::load() {
    jint version = 0;
    // Runs before the lock, since JNI_OnLoad can reach RegisterNatives() and GetEnv(), which lock
    // the mutex themselves.
    env().native([&](JNIEnv*) { version = JNI_OnLoad(&mJavaVm.javaVm, nullptr); });
    std::lock_guard<std::mutex> lock(mMutex);
    int missing = 0;
    auto get = [&](const char* name, auto& fn) {
        auto it = mRegistered.find(name);
        // fn refers to a typed function pointer, so its declared type picks the cast. A name that
        // was not registered leaves it null and counts as missing.
        fn = it != mRegistered.end() ? reinterpret_cast<std::remove_reference_t<decltype(fn)>>(it->second) : nullptr;
        missing += fn == nullptr ? 1 : 0;
    };
    get("config", mNatives.config);
    get("init", mNatives.init);
    get("processImage", mNatives.processImage);
    get("reset", mNatives.reset);
    get("release", mNatives.release);
    return version == JNI_VERSION_1_6 && missing == 0;
}

jobject Vm::newGlobal(const std::shared_ptr<Object>& target) {
    // A separate Object for each call, so two global references to one object have different
    // handles and are deleted one by one. Entries are not removed, so the target lives as long as
    // the Vm.
    std::unique_ptr<Object> ref(new Object);
    ref->kind = Object::GlobalRef;
    ref->cls = target->cls;
    ref->target = target;
    ref->live = true;
    std::lock_guard<std::mutex> lock(mMutex);
    mGlobals.push_back(std::move(ref));
    return reinterpret_cast<jobject>(mGlobals.back().get());
}

// exchange() answers the former value, so the first delete gives true and a second one false, even
// when two threads try at once.
bool Vm::deleteGlobal(Object* ref) {
    // Kept, marked dead: a later use is reported instead of crashing.
    return ref->kind == Object::GlobalRef && ref->live.exchange(false);
}

int Vm::liveGlobalRefs() const {
    std::lock_guard<std::mutex> lock(mMutex);
    int live = 0;
    for (const auto& ref : mGlobals) live += ref->live ? 1 : 0;
    return live;
}

void Vm::fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFaults.size() < kMaxFaults) mFaults.push_back(what);
}

std::vector<std::string> Vm::faults() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFaults;
}

} // namespace vm
} // namespace kvxtest
