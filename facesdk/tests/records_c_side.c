/* The public headers compiled as C: record sizes and offsets as a C
 * translation unit sees them, for comparison with the C++ side. */
#include "facesdk.h"
#include "hi_comm_svp.h"
#include "mpi_sys.h"

#include <stddef.h>

size_t c_side_layout(int which);

size_t c_side_layout(int which) {
    switch (which) {
    case 0: return sizeof(DetectorConfig);
    case 1: return sizeof(FeatureConfig);
    case 2: return sizeof(FaceAttributeConfig);
    case 3: return sizeof(IouTrackerParams);
    case 4: return sizeof(GlobConfig);
    case 5: return sizeof(SVP_IMAGE_S);
    case 6: return sizeof(ThreadPoolResult);
    case 7: return offsetof(GlobConfig, manual_mode);
    case 8: return offsetof(IouTrackerResult, tracker_id);
    case 9: return sizeof(LANDMARKS);
    case 10: return sizeof(SVP_BLOB_S);
    case 11: return offsetof(ThreadPoolAttrResult, tag);
    default: return 0;
    }
}
