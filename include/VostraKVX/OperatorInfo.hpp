#ifndef VOSTRAKVX_OPERATORINFO_HPP
#define VOSTRAKVX_OPERATORINFO_HPP

#include <string>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Read-only description of one command, handed to per-operator call-backs.
class KVX_PUBLIC OperatorInfo {
public:
    const std::string& name() const;
    const std::string& type() const;
    // Millions of operations.
    float flops() const;

protected:
    struct Content;

    OperatorInfo();
    ~OperatorInfo();
    OperatorInfo(const OperatorInfo&) = delete;
    OperatorInfo& operator=(const OperatorInfo&) = delete;

    Content* mContent;
};

} // namespace VostraKVX

#endif
