/*
 * Chooses which geometry computer handles an op type and supplies the default one. A single
 * registry holds two tables indexed by op type, one for geometry and one for loop compilation,
 * which insert fills and search reads. A loop lookup falls back to the geometry table and then to
 * the pass-through computer, so search does not return null. Registration has to come before any
 * lookup that should find a specific computer.
 */
#include "geometry/GeometryComputer.hpp"

#include "KVX_generated.h"
#include "core/OpLayoutUse.hpp"
#include "geometry/GeometryPackedLayout.hpp"

namespace VostraKVX {

GeometryComputerRegistry* GeometryComputerRegistry::gInstance = nullptr;

GeometryComputer::~GeometryComputer() {
}

// The default declines in-place updates, so a computer that can refresh an existing command buffer
// has to override this.
bool GeometryComputer::onUpdateGeometry(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                        Context&, CommandBuffer&) const {
    return false;
}

// The returned pointer is borrowed: the registry or a function-local static owns the computer.
GeometryComputer* GeometryComputer::search(int opType, Runtime::CompilerType type) {
    auto registry = GeometryComputerRegistry::gInstance;
    if (registry == nullptr) {
        // Only before registration (tests that never register); the fallback
        // of a registry-less process is a function-local pass-through.
        static PassThroughGeometryComputer gOrphanFallback;
        return &gOrphanFallback;
    }
    // Direct compilation bypasses both tables, even for op types that have a registered computer.
    if (type == Runtime::COMPILER_DIRECT) {
        return &registry->fallbackComputer;
    }
    // The type comes from the model: out-of-table values get the fallback.
    if (opType < 0 || opType >= GeometryComputerRegistry::kTableSize) {
        return &registry->fallbackComputer;
    }
    if (type == Runtime::COMPILER_LOOP) {
        auto& loop = registry->loopTable[opType];
        if (loop != nullptr) {
            return loop.get();
        }
    }
    auto& geometry = registry->geometryTable[opType];
    if (geometry != nullptr) {
        return geometry.get();
    }
    return &registry->fallbackComputer;
}

// The command reads and writes its tensors in the layouts its execution
// declared; tensors in other layouts reach it converted.
bool PassThroughGeometryComputer::onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs,
                                                    const std::vector<Tensor*>& outputs, Context&,
                                                    CommandBuffer& result) const {
    // The callback builds the command from the tensors it is handed, which need not be the op's
    // own. The command only borrows `op`, so the op must outlive it.
    return lowerInLayouts(findOpLayoutUse(op->type()), op, inputs, outputs, result,
                          [&](const std::vector<Tensor*>& ins, const std::vector<Tensor*>& outs) {
                              std::shared_ptr<Command> cmd(new Command);
                              cmd->op      = op;
                              cmd->inputs  = ins;
                              cmd->outputs = outs;
                              result.command.emplace_back(std::move(cmd));
                              return true;
                          });
}

// Only a command over the op's own tensors stays; converted ones are rebuilt.
bool PassThroughGeometryComputer::onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs,
                                                   const std::vector<Tensor*>& outputs, Context&,
                                                   CommandBuffer& result) const {
    // The size test comes first because later ones index command[0]. The tensor lists are compared
    // by pointer, not by shape.
    return result.command.size() == 1 && result.extras.empty() && result.command[0]->inputs == inputs &&
           result.command[0]->outputs == outputs &&
           !needsLayoutConversion(findOpLayoutUse(op->type()), op, inputs, outputs);
}

// Does nothing once an instance exists. The instance is made before registration so that insert
// calls find tables already sized.
void GeometryComputerRegistry::init() {
    if (gInstance != nullptr) {
        return;
    }
    create();
    registerAllGeometryComputers();
}

void GeometryComputerRegistry::create() {
    gInstance = new GeometryComputerRegistry;
    gInstance->geometryTable.resize(kTableSize);
    gInstance->loopTable.resize(kTableSize);
}

void GeometryComputerRegistry::insert(std::shared_ptr<GeometryComputer> computer, const std::vector<int>& opTypes,
                                      int compilerType) {
    if (gInstance == nullptr) {
        create();
    }
    // The listed op types share one computer object. A later registration for the same type and
    // table replaces the earlier one, and a compiler type other than the two tested here stores
    // nothing.
    for (auto type : opTypes) {
        if (type < 0 || type >= kTableSize) {
            KVX_PRINT("Geometry registration for op type %d is outside the table, ignored\n", type);
            continue;
        }
        if (compilerType == Runtime::COMPILER_GEOMETRY) {
            gInstance->geometryTable[type] = computer;
        } else if (compilerType == Runtime::COMPILER_LOOP) {
            gInstance->loopTable[type] = computer;
        }
    }
}

} // namespace VostraKVX
