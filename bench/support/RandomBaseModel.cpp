#include "bench/support/RandomBaseModel.h"

#include "engine/ModelFile.h"
#include "tools/fixtures/RandomModelWriter.h"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace quorvel::bench {

engine::WhisperModel randomBaseModel(engine::TensorType matrixType) {
    const auto path = std::filesystem::temp_directory_path() / ("quorvel-bench-base-" + std::to_string(::getpid()) + ".bin");
    fixtures::RandomModelSpec spec;
    spec.hparams = fixtures::RandomModelSpec::baseDimensions();
    spec.matrixType = matrixType;
    fixtures::writeRandomModel(path, spec);
    auto prepared = engine::WhisperModel::prepare(engine::ModelFile::open(path));
    std::filesystem::remove(path);
    return prepared;
}

}  // namespace quorvel::bench
