// Shared network holders: load on first use, unload after the last user.
#include "models/model_holders.h"

namespace dqf {

std::shared_ptr<NNIEModel> take_model(std::shared_ptr<NNIEModel> &holder,
                                      const std::function<std::shared_ptr<NNIEModel>()> &load) {
    if (!holder)
        holder = load();
    return holder;
}

void drop_model(std::shared_ptr<NNIEModel> &holder, std::shared_ptr<NNIEModel> &reference) {
    const bool same = reference == holder;
    reference.reset();
    if (same && holder && holder.use_count() == 1)
        holder.reset();
}

}  // namespace dqf
