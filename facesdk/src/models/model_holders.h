// Process-wide network holders: every model wrapper of one kind shares the
// network in its holder (a static std::shared_ptr<NNIEModel> of its class).
// Holders carry no lock; wrappers are built and destroyed in one thread.
#pragma once

#include "models/nnie_model.h"

#include <functional>
#include <memory>

namespace dqf {

// Fills an empty holder with load() (later callers only take references,
// whatever they would load) and returns the caller's reference.
std::shared_ptr<NNIEModel> take_model(std::shared_ptr<NNIEModel> &holder,
                                      const std::function<std::shared_ptr<NNIEModel>()> &load);

// Drops the caller's reference; when the holder is then the network's only
// owner it is emptied, which unloads the network.
void drop_model(std::shared_ptr<NNIEModel> &holder, std::shared_ptr<NNIEModel> &reference);

}  // namespace dqf
