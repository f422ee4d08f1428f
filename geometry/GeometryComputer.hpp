#ifndef VOSTRAKVX_GEOMETRYCOMPUTER_HPP
#define VOSTRAKVX_GEOMETRYCOMPUTER_HPP

#include <map>
#include <memory>
#include <vector>
#include <VostraKVX/KVXForwardType.h>
#include <VostraKVX/Tensor.hpp>
#include "core/Command.hpp"

namespace VostraKVX {

class Backend;
struct Op;

// Rewrites operators into region copies and simpler operators.
class GeometryComputer {
public:
    // State the transforms of one pipeline share.
    class Context {
    public:
        Context(int featureMask, std::shared_ptr<Backend> backend, KVXForwardType forwardType = FORWARD_CPU,
                BackendConfig::PrecisionMode precision = BackendConfig::Precision_Normal);
        ~Context();
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

        // Drops the temporary constants of the last pass; cached ones stay.
        void clear();

        // The one-operator Raster buffer every raster command points into.
        std::shared_ptr<BufferStorage> rasterOp;
        bool releaseAfterFolding = true;
        std::map<const Op*, std::vector<std::shared_ptr<Tensor>>> constCache;
        std::vector<std::shared_ptr<Tensor>> emptyConstants;
        std::vector<std::shared_ptr<Tensor>> tempConstants;
        std::shared_ptr<Backend> backend;
        KVXForwardType forwardType;
        BackendConfig::PrecisionMode precision;
        int featureMask;
    };
};

// The process-wide table of geometry transforms, filled once at registration.
class GeometryComputerRegistry {
public:
    static void init();
};

} // namespace VostraKVX

#endif
