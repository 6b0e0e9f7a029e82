// Box helpers of the face SDK: overlap, non-maximum suppression, mapping
// detector boxes back to the frame with clamping and integer rounding, and an
// integer clamp. Lists are the caller's and are changed in place.
#pragma once

#include "facesdk_records.h"

#include <vector>

float get_iou(const Rect &a, const Rect &b);
float get_iou(const Rect_b &a, const Rect_b &b);
// Survivors in descending score order; an entry overlapping a kept one by
// more than 0.3 goes.
void nms(std::vector<Rect> &boxes);
void nms(std::vector<DenseBoxRect> &boxes);
void nms(std::vector<Rect_b> &boxes);
void apply_ratio(std::vector<DenseBoxRect> &boxes, float ratio, unsigned long height, unsigned long width);
void make_integer(std::vector<DenseBoxRect> &boxes, unsigned long height, unsigned long width);
void make_integer(std::vector<Rect> &boxes, unsigned long height, unsigned long width);
// low when value < low, high - 1 when value >= high, else value.
int clip(int value, int low, int high);
