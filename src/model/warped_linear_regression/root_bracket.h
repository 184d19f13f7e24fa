// An interval known to contain a root, with the residual signs at its ends.
#pragma once

namespace norla {

struct root_bracket {
  // Stores the ends and the signs (±1.0) of the residual values there.
  root_bracket(double lower, double upper, double lower_value, double upper_value);

  // Replaces the end whose residual has the same sign as r (a −0.0 residual
  // counts as negative), so the ends keep opposite signs.
  void update(double x, double residual);

  // A proposal clamped into the bracket, or the midpoint when it lands
  // within threshold · width of an end. Returned unchanged when the end
  // signs do not differ; a NaN proposal stays NaN.
  double safeguard(double x, double threshold) const;

  double lower;
  double upper;
  double lower_sign;
  double upper_sign;
};

}  // namespace norla
