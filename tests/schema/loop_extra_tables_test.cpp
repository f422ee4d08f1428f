/*
 * Builds generated FlatBuffers tables for loops, spare members, string lists and attributes, then
 * checks what survives the trip between owned records and the finished buffer. A case either
 * creates a table directly or fills a record, packs it as the root of its own builder, and reads
 * the result in place. Several cases go on to unpack into a fresh record, and some edit that
 * record and pack it again. The table pointers aim into the builder's memory, so each builder has
 * to stay alive, and untouched, for as long as its table is read. The compile-time checks pin the
 * field offsets that the binary format depends on.
 */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "KVX_generated.h"

using namespace VostraKVX;

namespace {

// Tells a stored value from one the accessor makes up: CheckField looks at the vtable entry, which
// is zero for an absent field, while the accessor would return the default in both cases. The cast
// is needed because generated tables do not expose their flatbuffers::Table base publicly.
template <typename T>
bool hasField(const T* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// Packs a whole record tree and finishes the buffer with it as root. The result points into fbb,
// so fbb must outlive it, and every call needs a builder of its own because a builder holds one
// finished root. The table type comes from the record, so callers never name it.
template <typename RecordT>
const typename RecordT::TableType* packRoot(flatbuffers::FlatBufferBuilder& fbb, const RecordT& record) {
    fbb.Finish(RecordT::TableType::Pack(fbb, &record));
    return flatbuffers::GetRoot<typename RecordT::TableType>(fbb.GetBufferPointer());
}

// Counterpart of packRoot for a table already written into the same builder. The argument is
// evaluated before the body runs, so the table is complete by the time Finish is called.
template <typename TableT>
const TableT* finishRoot(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::Offset<TableT> root) {
    fbb.Finish(root);
    return flatbuffers::GetRoot<TableT>(fbb.GetBufferPointer());
}

// The stride is taken by value and moved on, so callers can pass a braced list. Ownership goes to
// the caller, who pushes the result straight into a command's view list.
std::unique_ptr<TensorViewT> view(int offset, std::vector<int32_t> stride) {
    std::unique_ptr<TensorViewT> v(new TensorViewT);
    v->offset = offset;
    v->stride = std::move(stride);
    return v;
}

std::unique_ptr<StringListT> stringList(std::vector<std::string> data) {
    std::unique_ptr<StringListT> s(new StringListT);
    s->data = std::move(data);
    return s;
}

} // namespace

// A field in slot n has vtable offset 4 + 2n, so 12 is slot 4 and 18 is slot 7. Inserting or
// reordering schema fields would shift these numbers and make existing buffers read the wrong
// members; the build stops here instead.
static_assert(LoopParam::VT_PARALLEL == 12 && LoopParam::VT_INITCOMMANDS == 18, "LoopParam");
static_assert(LoopCommand::VT_FUSE == 14 && LoopCommand::VT_ITERINDEXES == 16, "LoopCommand");
static_assert(TensorArrayParam::VT_DATATYPE == 10 && TensorArrayParam::VT_NEWAXIS == 16, "TensorArrayParam");
static_assert(SpareParam85::VT_RESERVED4 == 12 && SpareParam86::VT_RESERVED3 == 10, "spare 85/86");
static_assert(SpareParam95::VT_RESERVED4 == 12 && SpareParam95::VT_RESERVED6 == 16, "spare 95");
// The key sits in slot 3, (10 - 4) / 2, so it is not the first field even though lookups depend on
// it.
static_assert(Attribute::VT_KEY == 10 && Attribute::VT_LIST == 18 && Attribute::VT_NAMEDLIST == 20, "Attribute");
static_assert(AttributeList::VT_INTS == 6 && AttributeList::VT_TYPES == 12, "AttributeList");
static_assert(NamedAttributeList::VT_ATTRIBUTES == 6, "NamedAttributeList");
static_assert(ExtraParam::VT_ATTR == 10 && ExtraParam::VT_RESERVED4 == 12, "ExtraParam");

// Each block takes a table with no fields set and checks that its defaults reach the unpacked
// record. The first two also pack that record and check that the default is left out again, so an
// unpack and pack cycle does not make the buffer grow.
TEST(LoopTables, DefaultsSurviveUnpackAndPack) {
    {
        flatbuffers::FlatBufferBuilder fbb;
        auto loop = finishRoot(fbb, CreateLoopParam(fbb));
        // Nothing was stored, so true comes from the accessor's built-in default. A zero-filled
        // reading would give false.
        EXPECT_TRUE(loop->parallel());
        EXPECT_EQ(loop->loopNumber(), 0);
        // An absent vector reads as a null pointer, not as an empty vector, so readers have to
        // test it before use.
        EXPECT_EQ(loop->commands(), nullptr);
        std::unique_ptr<LoopParamT> record(loop->UnPack());
        EXPECT_TRUE(record->parallel);
        flatbuffers::FlatBufferBuilder again;
        auto packed = packRoot(again, *record);
        // The builder drops a scalar equal to its schema default. The field is therefore absent,
        // yet the next line still reads true.
        EXPECT_FALSE(hasField(packed, LoopParam::VT_PARALLEL));
        EXPECT_TRUE(packed->parallel());
    }
    {
        flatbuffers::FlatBufferBuilder fbb;
        auto cmd = finishRoot(fbb, CreateLoopCommand(fbb));
        // The default is -1 and not zero, so the table accessor and the record's constructor both
        // have to carry it. If they disagreed, a repacked command would store a fuse value nobody
        // had set.
        EXPECT_EQ(cmd->fuse(), -1);
        std::unique_ptr<LoopCommandT> record(cmd->UnPack());
        EXPECT_EQ(record->fuse, -1);
        flatbuffers::FlatBufferBuilder again;
        auto packed = packRoot(again, *record);
        EXPECT_FALSE(hasField(packed, LoopCommand::VT_FUSE));
        EXPECT_EQ(packed->fuse(), -1);
        EXPECT_EQ(packed->op(), nullptr);
    }
    {
        flatbuffers::FlatBufferBuilder fbb;
        auto array = finishRoot(fbb, CreateTensorArrayParam(fbb));
        EXPECT_TRUE(array->keepDims());
        EXPECT_EQ(array->dataType(), DataType_FLOAT);
        std::unique_ptr<TensorArrayParamT> record(array->UnPack());
        EXPECT_TRUE(record->keepDims);
        EXPECT_EQ(record->dataType, DataType_FLOAT);
        EXPECT_FALSE(record->newAxis || record->dynamicSize || record->identicalElementShapes);
    }
    {
        flatbuffers::FlatBufferBuilder fbb;
        auto spare = finishRoot(fbb, CreateSpareParam95(fbb));
        // This slot defaults to 1 while reserved5 defaults to 0, so spare fields cannot all be
        // treated as zero when absent.
        EXPECT_EQ(spare->reserved4(), 1);
        std::unique_ptr<SpareParam95T> record(spare->UnPack());
        EXPECT_EQ(record->reserved4, 1);
        EXPECT_EQ(record->reserved5, 0);
    }
}

// The reverse of the defaults case: false and zero-like values have to be written when the schema
// default is something else, or readers would see the default in their place.
TEST(LoopTables, NonDefaultFlagsAreWritten) {
    LoopParamT loop;
    loop.parallel = false;
    std::unique_ptr<LoopCommandT> cmd(new LoopCommandT);
    cmd->fuse = BinaryOpOperation_ADD;
    // The list holds unique_ptr elements, so the command has to be moved in; cmd is null
    // afterwards.
    loop.commands.push_back(std::move(cmd));
    TensorArrayParamT array;
    array.keepDims = false;
    array.dataType = DataType_INVALID;

    flatbuffers::FlatBufferBuilder f1, f2;
    auto l = packRoot(f1, loop);
    // With a default of true, false is the value that takes up space in the buffer.
    EXPECT_TRUE(hasField(l, LoopParam::VT_PARALLEL));
    EXPECT_FALSE(l->parallel());
    EXPECT_EQ(l->commands()->Get(0)->fuse(), BinaryOpOperation_ADD);
    auto a = packRoot(f2, array);
    EXPECT_FALSE(a->keepDims());
    EXPECT_EQ(a->dataType(), DataType_INVALID);
}

// The shape of a batched matrix-product loop: one MatMul step over four
// operands with a nested op and its parameter.
TEST(LoopTables, MatMulLoopRoundTrip) {
    LoopParamT loop;
    // Four tensors are numbered 0 to 3: inputs 0, 1 and 3 plus output 2 use each number once.
    loop.tensorNumber = 4;
    loop.inputIndexes = {0, 1, 3};
    loop.outputIndexes = {2};
    loop.loopNumber = 6;
    std::unique_ptr<TensorInfoT> info(new TensorInfoT);
    // Nested tables are null pointers in a new record, so the blob has to be allocated before its
    // dims can be assigned.
    info->blob.reset(new BlobT);
    info->blob->dims = {6, 2, 5};
    loop.extraTensorInfos.push_back(std::move(info));

    std::unique_ptr<LoopCommandT> cmd(new LoopCommandT);
    cmd->op.reset(new OpT);
    cmd->op->type = OpType_MatMul;
    MatMulParamT mm;
    mm.transposeA = true;
    // Set stores the parameter and its union tag together. The op's own type field is separate and
    // is not derived from the tag, which is why it is assigned by hand above.
    cmd->op->param.Set(std::move(mm));
    // The operand lists run in parallel: entry k of indexes, iterIndexes, steps and view belongs
    // to the same operand. Entry 0 is therefore tensor 2, the output.
    cmd->indexes = {2, 0, 1, 3};
    cmd->iterIndexes = {-1, -1, -1, -1};
    // The steps fit the strides below taken over size {2, 3, 5}. Strides {5, 0, 1} reach at most
    // 1*5 + 4*1 = 9, so 10 elements; {1, 2, 0} reach 1 + 2*2 = 5, so 6; {0, 5, 1} reach 2*5 + 4 =
    // 14, so 15. Six loops of 10 elements give the 60 of dims {6, 2, 5}. The last operand has step
    // 0.
    cmd->steps = {10, 6, 15, 0};
    cmd->size = {2, 3, 5};
    cmd->view.push_back(view(0, {5, 0, 1}));
    cmd->view.push_back(view(0, {1, 2, 0}));
    cmd->view.push_back(view(0, {0, 5, 1}));
    cmd->view.push_back(view(0, {0, 0, 1}));
    loop.commands.push_back(std::move(cmd));
    // A command without an op is valid data. Its op pointer stays null, and the null has to come
    // through packing as an absent table.
    std::unique_ptr<LoopCommandT> zero(new LoopCommandT);
    zero->indexes = {2};
    loop.initCommands.push_back(std::move(zero));

    OpT whileOp;
    whileOp.type = OpType_While;
    whileOp.param.Set(std::move(loop));
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(Op::Pack(fbb, &whileOp));
    auto op = flatbuffers::GetRoot<Op>(fbb.GetBufferPointer());
    // The typed accessor compares the union tag first and returns null on a mismatch, so this also
    // proves that Set recorded the right tag.
    auto p = op->param_as_LoopParam();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->loopNumber(), 6);
    EXPECT_EQ(p->extraTensorInfos()->Get(0)->blob()->dims()->Get(2), 5);
    auto step = p->commands()->Get(0);
    // ASSERT ends the test here, where EXPECT would carry on into a null dereference on the next
    // line.
    ASSERT_NE(step->op(), nullptr);
    EXPECT_EQ(step->op()->type(), OpType_MatMul);
    ASSERT_NE(step->op()->param_as_MatMulParam(), nullptr);
    EXPECT_TRUE(step->op()->param_as_MatMulParam()->transposeA());
    EXPECT_EQ(step->view()->size(), 4u);
    EXPECT_EQ(step->view()->Get(2)->stride()->Get(1), 5);
    // Dropping of defaults applies to scalar fields only. A zero inside a vector is stored and
    // keeps its position.
    EXPECT_EQ(step->steps()->Get(3), 0);
    EXPECT_EQ(p->initCommands()->Get(0)->op(), nullptr);

    // Unpack, change, pack: nested op records come back owned and complete.
    std::unique_ptr<OpT> back(op->UnPack());
    // The pointer is borrowed from back, which still owns the loop. Edits made through it are what
    // the second Pack writes.
    auto record = back->param.AsLoopParam();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->commands.size(), 1u);
    auto matmul = record->commands[0]->op->param.AsMatMulParam();
    ASSERT_NE(matmul, nullptr);
    matmul->transposeB = true;
    // Only the view list shrinks. Pack copies each vector as it stands, so iterIndexes still has 4
    // entries below while view has 3.
    record->commands[0]->view.pop_back();
    record->commands[0]->fuse = BinaryOpOperation_MUL;
    record->parallel = false;
    flatbuffers::FlatBufferBuilder fbb2;
    fbb2.Finish(Op::Pack(fbb2, back.get()));
    auto p2 = flatbuffers::GetRoot<Op>(fbb2.GetBufferPointer())->param_as_LoopParam();
    ASSERT_NE(p2, nullptr);
    EXPECT_FALSE(p2->parallel());
    auto step2 = p2->commands()->Get(0);
    EXPECT_TRUE(step2->op()->param_as_MatMulParam()->transposeB());
    EXPECT_EQ(step2->view()->size(), 3u);
    EXPECT_EQ(step2->fuse(), BinaryOpOperation_MUL);
    EXPECT_EQ(step2->iterIndexes()->size(), 4u);
    EXPECT_EQ(p2->inputIndexes()->Get(2), 3);
}

// Covers lists of string lists and plain strings, with empty values at different depths, since
// emptiness is stored differently at each of them.
TEST(StringListTables, SpareMembersRoundTrip) {
    SpareParam85T s85;
    s85.reserved0 = "a";
    s85.reserved2.push_back(stringList({"x", "y"}));
    // The empty middle string is an element and not an absent field, so the stored vector has size
    // 3.
    s85.reserved3 = {"p", "", "q"};
    s85.reserved4.push_back(stringList({}));
    flatbuffers::FlatBufferBuilder f1;
    auto p85 = packRoot(f1, s85);
    EXPECT_EQ(p85->reserved1(), nullptr);
    EXPECT_STREQ(p85->reserved2()->Get(0)->data()->Get(1)->c_str(), "y");
    EXPECT_EQ(p85->reserved3()->size(), 3u);
    // The list table itself is present because it is an element, but its empty data vector was not
    // written and so reads as null.
    EXPECT_EQ(p85->reserved4()->Get(0)->data(), nullptr);

    SpareParam86T s86;
    s86.reserved1 = "b";
    s86.reserved3.push_back(stringList({"z"}));
    flatbuffers::FlatBufferBuilder f2;
    // UnPack returns a raw owning pointer, which the unique_ptr takes over. The record copies its
    // data out and no longer depends on f2.
    std::unique_ptr<SpareParam86T> back(packRoot(f2, s86)->UnPack());
    EXPECT_EQ(back->reserved1, "b");
    ASSERT_EQ(back->reserved3.size(), 1u);
    EXPECT_EQ(back->reserved3[0]->data, (std::vector<std::string>{"z"}));
    // Null vectors in the table come back as empty vectors in the record, so record users need no
    // null test.
    EXPECT_TRUE(back->reserved2.empty());
}

// LookupByKey is a binary search over the stored order, so it works only if the vector was sorted
// by the same byte comparison when written.
TEST(AttributeTables, KeyLookupUsesByteOrder) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<Attribute>> attrs;
    const char* keys[] = {"sparseBlockOC", "blockNumber", "NNZElement"};
    for (int i = 0; i < 3; ++i) {
        // The string has to be finished before AttributeBuilder opens its table, because
        // FlatBuffers cannot write one object while another is under construction.
        auto key = fbb.CreateString(keys[i]);
        AttributeBuilder b(fbb);
        b.add_key(key);
        // The value records the insertion position, 1 to 3, so each lookup below shows which entry
        // was found after sorting.
        b.add_intValue(i + 1);
        attrs.push_back(b.Finish());
    }
    // This sorts the offsets inside attrs itself and then writes them, so attrs no longer matches
    // the order of keys.
    auto sorted = fbb.CreateVectorOfSortedTables(&attrs);
    auto sparse = finishRoot(fbb, CreateSparseParam(fbb, 0, sorted));
    auto args = sparse->args();
    // Upper case sorts before lower case.
    EXPECT_STREQ(args->Get(0)->key()->c_str(), "NNZElement");
    EXPECT_STREQ(args->Get(1)->key()->c_str(), "blockNumber");
    EXPECT_EQ(args->LookupByKey("NNZElement")->intValue(), 3);
    EXPECT_EQ(args->LookupByKey("blockNumber")->intValue(), 2);
    EXPECT_EQ(args->LookupByKey("sparseBlockOC")->intValue(), 1);
    // Comparison is case-sensitive: the lower-case spelling falls between "blockNumber" and
    // "sparseBlockOC" and matches neither. A miss returns null, and so does an empty key that no
    // entry carries.
    EXPECT_EQ(args->LookupByKey("nnzElement"), nullptr);
    EXPECT_EQ(args->LookupByKey(""), nullptr);
}

// Records are packed in list order, so a list meant for LookupByKey has to be sorted before
// packing. Access by index, as here, works either way.
TEST(AttributeTables, PackingKeepsOrderAndAlwaysWritesKey) {
    SparseParamT sparse;
    for (const char* key : {"sparseBlockOC", "", "NNZElement"}) {
        std::unique_ptr<AttributeT> a(new AttributeT);
        a->key = key;
        sparse.args.push_back(std::move(a));
    }
    flatbuffers::FlatBufferBuilder fbb;
    auto p = packRoot(fbb, sparse);
    ASSERT_EQ(p->args()->size(), 3u);
    EXPECT_STREQ(p->args()->Get(0)->key()->c_str(), "sparseBlockOC"); // not sorted by the packer
    auto empty = p->args()->Get(1);
    ASSERT_NE(empty->key(), nullptr);                                 // empty key is still a string
    EXPECT_EQ(empty->key()->size(), 0u);
    EXPECT_EQ(empty->stringValue(), nullptr);                         // empty value is not written
}

// Attributes can hold attributes through namedList. The case goes three levels deep, outer, "deep"
// and "leaf", to check that packing and unpacking recurse through each of them.
TEST(AttributeTables, NestedAttributeListsRoundTrip) {
    AttributeT outer;
    outer.key = "outer";
    outer.stringValue = "text";
    outer.boolValue = true;
    outer.floatValue = 2.5f;
    outer.type = 7;
    outer.tensor.reset(new BlobT);
    outer.tensor->dims = {2};
    outer.list.reset(new AttributeListT);
    outer.list->ints = {1, 2, 3};
    outer.list->bools = {true, false};
    outer.list->strings = {"s"};
    outer.namedList.reset(new NamedAttributeListT);
    outer.namedList->name = "inner";
    std::unique_ptr<AttributeT> inner(new AttributeT);
    inner->key = "deep";
    inner->namedList.reset(new NamedAttributeListT);
    std::unique_ptr<AttributeT> deepest(new AttributeT);
    deepest->key = "leaf";
    deepest->intValue = -9;
    // The tree is assembled from the leaf up, because each push moves the child away and leaves
    // its local pointer null.
    inner->namedList->attributes.push_back(std::move(deepest));
    outer.namedList->attributes.push_back(std::move(inner));

    flatbuffers::FlatBufferBuilder fbb;
    std::unique_ptr<AttributeT> back(packRoot(fbb, outer)->UnPack());
    EXPECT_EQ(back->stringValue, "text");
    EXPECT_TRUE(back->boolValue);
    EXPECT_EQ(back->floatValue, 2.5f);
    EXPECT_EQ(back->type, 7);
    EXPECT_EQ(back->tensor->dims, (std::vector<int32_t>{2}));
    EXPECT_EQ(back->list->ints, (std::vector<int32_t>{1, 2, 3}));
    // Booleans take one byte each in the buffer and are turned back into a packed vector<bool>, so
    // the unpacked list is compared as a whole.
    EXPECT_EQ(back->list->bools, (std::vector<bool>{true, false}));
    ASSERT_EQ(back->namedList->attributes.size(), 1u);
    auto& deep = back->namedList->attributes[0];
    EXPECT_EQ(deep->key, "deep");
    ASSERT_NE(deep->namedList, nullptr);
    EXPECT_EQ(deep->namedList->attributes[0]->key, "leaf");
    EXPECT_EQ(deep->namedList->attributes[0]->intValue, -9);
}

// Entries are read by position here, so the order of attr is part of what is checked: "shape"
// first, then "code".
TEST(AttributeTables, ExtraParamOfRasterRoundTrip) {
    ExtraParamT extra;
    extra.reserved2 = {-1, 1};
    extra.reserved4 = true;
    std::unique_ptr<AttributeT> shape(new AttributeT);
    shape->key = "shape";
    shape->list.reset(new AttributeListT);
    shape->list->ints = {1, 4, 8};
    extra.attr.push_back(std::move(shape));
    std::unique_ptr<AttributeT> code(new AttributeT);
    code->key = "code";
    code->intValue = 2;
    extra.attr.push_back(std::move(code));
    OpT op;
    op.type = OpType_Raster;
    op.param.Set(std::move(extra));

    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(Op::Pack(fbb, &op));
    auto p = flatbuffers::GetRoot<Op>(fbb.GetBufferPointer())->param_as_ExtraParam();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->attr()->size(), 2u);
    EXPECT_STREQ(p->attr()->Get(0)->key()->c_str(), "shape");
    EXPECT_EQ(p->attr()->Get(0)->list()->ints()->Get(2), 8);
    EXPECT_EQ(p->attr()->Get(1)->intValue(), 2);
    // Each attribute carries only the value kind that was set on it, and an unset nested list
    // reads as null.
    EXPECT_EQ(p->attr()->Get(1)->list(), nullptr);
    EXPECT_EQ(p->reserved2()->Get(0), -1);
    EXPECT_TRUE(p->reserved4());
    EXPECT_EQ(p->reserved0(), nullptr);
}
