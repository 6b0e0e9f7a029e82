// Binding of the face detector model for make_threadpool. This build has no
// detector model yet, so the factory is empty and make_threadpool refuses.
#include "common/pipeline_detector.h"

DetectorFactory default_detector_factory() { return nullptr; }
