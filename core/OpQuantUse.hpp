#ifndef VOSTRAKVX_OPQUANTUSE_HPP
#define VOSTRAKVX_OPQUANTUSE_HPP

// What the executions of an operator type do with 8-bit quantized tensors, as
// whoever runs the type declares it (a backend's creator, or the lowering that
// turns the type into region copies). The pipeline's 8-bit type pass asks these
// declarations instead of knowing operator types itself.

#include <vector>
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {

struct Op;

// A condition on one command: the op and its tensors as the type pass sees them.
typedef bool (*OpQuantCondition)(const Op* op, const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs);

struct OpQuantUse {
    // Moves or selects values without arithmetic: its output 0 shares the
    // quantization record of its inputs.
    bool sharesRecord = false;
    // Runs on 8-bit levels when its one output and every input are quantized
    // and `when` holds (null: always); otherwise on floats.
    bool runsInt8 = false;
    OpQuantCondition when = nullptr;
    // The op type whose execution is created instead when output 0 holds 8-bit
    // levels; -1: the type's own.
    int int8Form = -1;
};

// Declares the use of `opType`; false (after a message) when it already has one,
// which stays. Declarations are made once at start-up, then only read.
bool declareOpQuantUse(int opType, const OpQuantUse& use);
// The declared use of `opType`; the default (floats only) when there is none.
OpQuantUse findOpQuantUse(int opType);

} // namespace VostraKVX

#endif
