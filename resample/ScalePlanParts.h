#pragma once

#include "KernelTarget.h"
#include "RowKernel.h"
#include "SourceGeometry.h"

// What a plan is, for the resampler's own files: a plan can be kept by its
// caller (on the stack, where the heap has no room) as well as made by
// MakeScalePlan.
struct ScalePlan {
  const RowKernel* kernel;
  unsigned newHeight;
  RowPlanStorage storage;
};

// Writes a plan into plan, for a source CanScale takes and sizes up to
// INT_MAX; release it with ReleasePlan.
void MakePlanIn(ScalePlan& plan, const SourceGeometry& source, unsigned newWidth,
                unsigned newHeight, KernelTarget target);
void ReleasePlan(ScalePlan& plan);
