/*
 * Makes a model with random weights by way of a real model file: it is written to the temporary
 * folder, opened, prepared and removed again. Both public functions end in the same helper and
 * differ only in the dimensions they pass.
 */
#include "bench/support/RandomBaseModel.h"

#include "engine/ModelFile.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace quorvel::bench {

namespace {

engine::WhisperModel randomModel(const engine::HyperParameters& hparams, engine::TensorType matrixType) {
    // The process id keeps bench programs running side by side off each other's file. Calls within
    // one process share the path, so they must not overlap.
    const auto path = std::filesystem::temp_directory_path() / ("quorvel-bench-model-" + std::to_string(::getpid()) + ".bin");
    fixtures::RandomModelSpec spec;
    spec.hparams = hparams;
    spec.matrixType = matrixType;
    fixtures::writeRandomModel(path, spec);
    auto prepared = engine::WhisperModel::prepare(engine::ModelFile::open(path));
    std::filesystem::remove(path);
    return prepared;
}

}  // namespace

engine::WhisperModel randomBaseModel(engine::TensorType matrixType) {
    return randomModel(fixtures::RandomModelSpec::baseDimensions(), matrixType);
}

engine::WhisperModel randomModelOfChosenSize(engine::TensorType matrixType) {
    const char* large = std::getenv("QUORVEL_BENCH_LARGE");
    // Only the exact value "1" chooses the large model; "true" or an empty value does not.
    const bool chosen = large != nullptr && std::strcmp(large, "1") == 0;
    return randomModel(chosen ? fixtures::RandomModelSpec::largeV3TurboDimensions() : fixtures::RandomModelSpec::baseDimensions(),
                       matrixType);
}

}  // namespace quorvel::bench
