#ifndef KVX_TESTS_SUPPORT_MODELBUILDER_HPP
#define KVX_TESTS_SUPPORT_MODELBUILDER_HPP

#include <memory>
#include <string>
#include <type_traits>
#include <vector>
#include "KVX_generated.h"

namespace kvxtest {

using OpPtr = std::unique_ptr<VostraKVX::OpT>;

// One operator record; the parameter is set by the caller (op->param.Set(...)).
OpPtr makeOp(VostraKVX::OpType type, std::vector<int> inputs, std::vector<int> outputs, std::string name = "");
// A text in the parameter place is the name, not a parameter record.
template <typename P, typename = typename std::enable_if<!std::is_convertible<P, std::string>::value>::type>
OpPtr makeOp(VostraKVX::OpType type, std::vector<int> inputs, std::vector<int> outputs, P param,
             std::string name = "") {
    auto op = makeOp(type, std::move(inputs), std::move(outputs), std::move(name));
    op->param.Set(std::move(param));
    return op;
}
OpPtr makeInput(int output, std::vector<int> dims, std::string name = "",
                VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NC4HW4);
OpPtr makeConst(int output, std::vector<int> dims, std::vector<float> values, std::string name = "");
OpPtr makeIntConst(int output, std::vector<int> dims, std::vector<int32_t> values, std::string name = "");

// Packs a net record into a finished buffer (no identifier, no size prefix).
std::vector<uint8_t> packNet(const VostraKVX::NetT& net);

// A net built op by op; tensors are named as they are first used.
class NetBuilder {
public:
    // Index of the tensor with this name, added when new.
    int tensor(const std::string& name);
    NetBuilder& add(OpPtr op);
    NetBuilder& output(const std::string& name);
    VostraKVX::NetT& net() {
        return mNet;
    }
    std::vector<uint8_t> finish() const {
        return packNet(mNet);
    }

private:
    VostraKVX::NetT mNet;
};

// A small net that uses most root fields: input, constant, binary op, reshape.
std::vector<uint8_t> makeSmallNet();

// Position in `buffer` of a present field of `table` (for patching), or 0.
size_t fieldPosition(const std::vector<uint8_t>& buffer, const flatbuffers::Table* table, flatbuffers::voffset_t field);

} // namespace kvxtest

#endif
