/* Operations shared by the capture engine's sources. */
#ifndef FACEMW_CAPTURE_INTERNAL_H
#define FACEMW_CAPTURE_INTERNAL_H

#include "capture_log.h"
#include "hi3559_capture.h"

void hi3559_wait_frames_back(HI3559_CAPTURE_CTX_ST *ctx);
void hi3559_wait_requests_back(HI3559_CAPTURE_CTX_ST *ctx);
/* Clears a request slot and frees its result record and features. */
void hi3559_clear_request(HI3559_FEATURE_REQ_ST *req, int free_features);

#endif
