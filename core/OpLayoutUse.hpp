#ifndef VOSTRAKVX_OPLAYOUTUSE_HPP
#define VOSTRAKVX_OPLAYOUTUSE_HPP

// The tensor layouts the execution of an operator type reads and writes, as
// whoever runs the type declares it (a backend's creator). Lowering converts a
// tensor of any other layout into one the execution takes, and an output back
// into the layout its shape gave it, so an operator gives one answer whatever
// layout its inputs were declared in.

#include <stdint.h>

namespace VostraKVX {

enum OpLayoutBits : uint32_t {
    kOpLayoutPlain  = 1u << 0, // rows of the logical order (NCHW, NHWC)
    kOpLayoutPacked = 1u << 1, // channels packed by fours (NC4HW4)
    kOpLayoutAny    = kOpLayoutPlain | kOpLayoutPacked,
};

struct OpLayoutUse {
    uint32_t data    = kOpLayoutAny; // input 0
    uint32_t inputs  = kOpLayoutAny; // every other input
    uint32_t outputs = kOpLayoutAny; // every output
};

// The common declarations.
constexpr OpLayoutUse kOpTakesAnyLayout{};
constexpr OpLayoutUse kOpTakesPlainLayout{kOpLayoutPlain, kOpLayoutPlain, kOpLayoutPlain};
// Packed data in and out; further inputs as they come.
constexpr OpLayoutUse kOpTakesPackedData{kOpLayoutPacked, kOpLayoutAny, kOpLayoutPacked};

inline bool opTakesAnyLayout(const OpLayoutUse& use) {
    return use.data == kOpLayoutAny && use.inputs == kOpLayoutAny && use.outputs == kOpLayoutAny;
}

// Declares the layouts of `opType`; false (after a message) when it already has
// a declaration, which stays. Declarations are made once at start-up, then only read.
bool declareOpLayoutUse(int opType, const OpLayoutUse& use);
// The declared layouts of `opType`; any layout when there is no declaration.
OpLayoutUse findOpLayoutUse(int opType);

} // namespace VostraKVX

#endif
