/* Public C interface of libfacesdk: every record and exported call. */
#ifndef FACESDK_H
#define FACESDK_H

#include "facesdk_records.h"
#include "facesdk_feature.h"
#include "facesdk_iou_tracker.h"
#include "facesdk_version.h"
#include "facesdk_threadpool.h"
#include "facesdk_face_models.h"
#include "facesdk_chip.h"

#endif /* FACESDK_H */
