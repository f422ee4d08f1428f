/*
 * Sorts incoming session settings into the fields of SessionModeGroup. The enum value alone
 * decides which field a mode or hint lands in, so callers need not know the grouping. Setters only
 * store: nothing is applied or range-checked here, and a value that no case names is dropped
 * without a message.
 */
#include "core/ModeGroup.hpp"

namespace VostraKVX {

// The values that share a case group exclude each other, and the last call wins within a group.
// Setting SESSION_INPUT_EXTERNAL and then SESSION_OUTPUT_STATIC changes two fields, while
// SESSION_CODEGEN_ON followed by SESSION_CODEGEN_OFF leaves codegenMode off.
void SessionModeGroup::setMode(Interpreter::SessionMode mode) {
    switch (mode) {
        case Interpreter::SESSION_KEEP_OP_INFO:
        case Interpreter::SESSION_NO_OP_INFO:
            debugMode = mode;
            break;
        case Interpreter::SESSION_INPUT_ALLOCATED:
        case Interpreter::SESSION_INPUT_EXTERNAL:
            inputMode = mode;
            break;
        case Interpreter::SESSION_OUTPUT_DYNAMIC:
        case Interpreter::SESSION_OUTPUT_STATIC:
            outputMode = mode;
            break;
        case Interpreter::SESSION_RESIZE_AT_CREATE:
        case Interpreter::SESSION_RESIZE_ON_DEMAND:
            resizeMode = mode;
            break;
        case Interpreter::SESSION_BACKEND_FIXED:
        case Interpreter::SESSION_BACKEND_FALLBACK:
            backendMode = mode;
            break;
        case Interpreter::SESSION_MEMORY_RELEASE:
        case Interpreter::SESSION_MEMORY_RETAIN:
            memoryMode = mode;
            break;
        case Interpreter::SESSION_CODEGEN_OFF:
        case Interpreter::SESSION_CODEGEN_ON:
            codegenMode = mode;
            break;
        default:
            break;
    }
}

// Some hints stay in this struct and the others go into the nested runtimeHints, so a new hint
// needs a case here as well as a field.
void SessionModeGroup::setHint(Interpreter::HintMode mode, int value) {
    switch (mode) {
        case Interpreter::HINT_TUNING_OP_LIMIT:
            tuningOpLimit = value;
            break;
        case Interpreter::HINT_RESERVED_FLAG:
            // The integer collapses to a flag: 0 and negative values clear it, and any positive
            // value sets it.
            reservedFlag = value > 0;
            break;
        case Interpreter::HINT_ALLOCATOR_KIND:
            runtimeHints.allocatorKind = value;
            break;
        case Interpreter::HINT_RESERVED_3:
            runtimeHints.hint3Value = value;
            break;
        case Interpreter::HINT_GEOMETRY_MASK:
            geometryMask = value;
            break;
        case Interpreter::HINT_INT8_CONV_OPTION:
            runtimeHints.int8ConvOption = value;
            break;
        case Interpreter::HINT_CORE_GROUP_RATE:
            runtimeHints.coreGroupRatePercent = value;
            break;
        case Interpreter::HINT_RESERVED_7:
            runtimeHints.hint7Value = value;
            break;
        case Interpreter::HINT_RESERVED_8:
            runtimeHints.hint8Value = value;
            break;
        default:
            break;
    }
}

// `type` picks the path to replace: 0 is tmpPath, 1 dynamicMmapPath and 2 staticMmapPath. The path
// is stored as given, without checking that it exists.
void SessionModeGroup::setExternalPath(std::string path, int type) {
    switch (type) {
        case 0:
            runtimeHints.tmpPath = path;
            break;
        case 1:
            runtimeHints.dynamicMmapPath = path;
            break;
        case 2:
            runtimeHints.staticMmapPath = path;
            break;
        default:
            break;
    }
}

} // namespace VostraKVX
