#pragma once
// The validators' step: run one check and hand its failure up unchanged.

#define ZINTU_CHECK(expr)                 \
  do {                                    \
    if (auto r_ = (expr); !r_) return r_; \
  } while (false)
