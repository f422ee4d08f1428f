#ifndef VOSTRAKVX_MODEGROUP_HPP
#define VOSTRAKVX_MODEGROUP_HPP

#include <string>
#include <VostraKVX/Interpreter.hpp>
#include "core/RuntimeHints.hpp"

namespace VostraKVX {

// Modes and hints an interpreter collects; each session copies them when created.
// Each mode field holds the SessionMode value itself.
struct SessionModeGroup {
    int debugMode = Interpreter::SESSION_KEEP_OP_INFO;
    int inputMode = Interpreter::SESSION_INPUT_ALLOCATED;
    int outputMode = Interpreter::SESSION_OUTPUT_DYNAMIC;
    int backendMode = Interpreter::SESSION_BACKEND_FIXED;
    int resizeMode = Interpreter::SESSION_RESIZE_AT_CREATE;
    int memoryMode = Interpreter::SESSION_MEMORY_RELEASE;
    int codegenMode = Interpreter::SESSION_CODEGEN_OFF;
    int tuningOpLimit = 5;
    int geometryMask = 0xFFFF;
    bool reservedFlag = true;
    RuntimeHints runtimeHints;

    void setMode(Interpreter::SessionMode mode);
    void setHint(Interpreter::HintMode mode, int value);
    void setExternalPath(std::string path, int type);
};

} // namespace VostraKVX

#endif
