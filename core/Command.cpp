/*
 * Implements OperatorInfo over a heap-allocated Content record that the constructor creates, the
 * destructor frees and the getters read.
 */
#include "core/Command.hpp"

namespace VostraKVX {

OperatorInfo::OperatorInfo() : mContent(new Content) {
}

OperatorInfo::~OperatorInfo() {
    delete mContent;
}

const std::string& OperatorInfo::name() const {
    return mContent->name;
}

const std::string& OperatorInfo::type() const {
    return mContent->type;
}

float OperatorInfo::flops() const {
    return mContent->flops;
}

} // namespace VostraKVX
