// Probability functions of the ambiguity resolver: the error function family
// and the gamma function by W. J. Cody's rational approximations (SPECFUN
// routines CALERF and GAMMA).
#include <cmath>

#include "quorra/lambda/lambda.h"

namespace {

// At or below this |x| the code computes erf itself. Above it the code computes erfc(|x|), so the
// sign handling at the end of erfcore compares with the same bound.
constexpr double kThresh = 0.46875;
constexpr double kSqrtPiInv = 0.564189583547756287; // 1/sqrt(pi)

// erf(x) for |x| <= 0.46875
constexpr double kA[5] = { 3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
    3.20937758913846947e03, 1.85777706184603153e-1 };
constexpr double kB[4]
    = { 2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03, 2.84423683343917062e03 };
// erfc(x) * exp(x^2) for 0.46875 < |x| <= 4
constexpr double kC[9] = { 5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
    2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03, 2.05107837782607147e03,
    1.23033935479799725e03, 2.15311535474403846e-8 };
constexpr double kD[8]
    = { 1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02, 1.62138957456669019e03,
          3.29079923573345963e03, 4.36261909014324716e03, 3.43936767414372164e03, 1.23033935480374942e03 };
// erfc(x) * exp(x^2) for |x| > 4
constexpr double kP[6] = { 3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
    1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2 };
constexpr double kQ[5] = { 2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
    6.05183413124413191e-2, 2.33520497626869185e-3 };

// gamma(x) on [1, 2]: numerator and denominator coefficients
constexpr double kGp[8] = { -1.71618513886549492533811e+0, 2.47656508055759199108314e+1,
    -3.79804256470945635097577e+2, 6.29331155312818442661052e+2, 8.66966202790413211295064e+2,
    -3.14512729688483675254357e+4, -3.61444134186911729807069e+4, 6.64561438202405440627855e+4 };
constexpr double kGq[8] = { -3.08402300119738975254353e+1, 3.15350626979604161529144e+2,
    -1.01515636749021914166146e+3, -3.10777167157231109440444e+3, 2.25381184209801510330112e+4,
    4.75584627752788110767815e+3, -1.34659959864969306392456e+5, -1.15132259675553483497211e+5 };
// Stirling series for x >= 12
constexpr double kGc[7] = { -1.910444077728e-03, 8.4171387781295e-04, -5.952379913043012e-04,
    7.93650793500350248e-04, -2.777777777777681622553e-03, 8.333333333333333331554247e-02, 5.7083835261e-03 };

constexpr double kPi = 3.141592653589793;

// exp(-z^2) * exp(-(a - z)(a + z)) with z = a truncated to sixteenths: exp(-a^2) without
// the cancellation of forming a^2 directly.
double expMinusSquare(double a)
{
    // With z cut to sixteenths, z * z is exact over the range where the result matters, and the
    // small rest goes into the second factor. For a = 1.3, z = 1.25: 1.5625 + 0.05 * 2.55 = 1.69 =
    // a * a.
    const double z = std::trunc(a * 16.0) / 16.0;
    return std::exp(-z * z) * std::exp(-(a - z) * (a + z));
}

} // namespace

// The argument x times 1/sqrt(2) as 0.707106781186547 (not the full-precision value),
// multiplied in extended precision and rounded to double.
static double timesHalfSqrt2(double x)
{
    return static_cast<double>(static_cast<long double>(x) * static_cast<long double>(0.707106781186547));
}

// Kind 0 gives erf(x), 1 gives erfc(x) and 2 gives exp(x^2) * erfc(x), which stays representable
// for large positive x where erfc underflows. Beyond the first range r is worked out for |x| and
// the sign of x is applied last.
double Lambda::erfcore(double x, int kind)
{
    const double a = std::fabs(x);
    double r;
    if (a <= kThresh) {
        const double z = x * x;
        // Horner evaluation in z: the last entry of kA is the leading coefficient and the one
        // before it the constant term, while the denominator's leading coefficient is an implicit
        // 1. The tables of the other two ranges are laid out the same way, so their order must not
        // change.
        double num = kA[4] * z;
        double den = z;
        for (int i = 0; i < 3; ++i) {
            num = (num + kA[i]) * z;
            den = (den + kB[i]) * z;
        }
        r = x * (num + kA[3]) / (den + kB[3]);
        if (kind == 0) return r;
        if (kind == 1) return 1.0 - r;
        return std::exp(z) * (1.0 - r);
    }
    if (a <= 4.0) {
        double num = kC[8] * a;
        double den = a;
        for (int i = 0; i < 7; ++i) {
            num = (num + kC[i]) * a;
            den = (den + kD[i]) * a;
        }
        r = (num + kC[7]) / (den + kD[7]);
        if (kind != 2) r = expMinusSquare(a) * r;
    } else if (a > 4.0) {
        const double s = 1.0 / (a * a);
        double num = kP[5] * s;
        double den = s;
        for (int i = 0; i < 4; ++i) {
            num = (num + kP[i]) * s;
            den = (den + kQ[i]) * s;
        }
        r = s * (num + kP[4]) / (den + kQ[4]);
        r = (kSqrtPiInv - r) / a;
        if (kind != 2) {
            r = expMinusSquare(a) * r;
            // For an infinite argument expMinusSquare forms inf - inf and yields NaN; the limit of
            // erfc there is 0.
            if (!std::isfinite(r)) r = 0.0;
        }
    } else {
        r = 0.0; // NaN argument
    }
    if (kind == 0) {
        // Here r is erfc(|x|), so erf is 1 - r, negated for negative x; the 1 is added in two
        // halves to limit rounding loss.
        if (x > kThresh) return (0.5 - r) + 0.5;
        if (x < -kThresh) return (r - 0.5) - 0.5;
        return r;
    }
    // Uses erfc(-a) = 2 - erfc(a): for x = -1, 2 - 0.1573 = 1.8427.
    if (kind == 1) return x < -kThresh ? 2.0 - r : r;
    if (x >= -kThresh) return r;
    // For negative x the scaled value is 2 * exp(x^2) - r, with the square split as in
    // expMinusSquare. It overflows to infinity below about x = -26.6.
    const double z = std::trunc(x * 16.0) / 16.0;
    const double y = std::exp(z * z) * std::exp((x - z) * (x + z));
    return (y + y) - r;
}

double Lambda::erfc(double x)
{
    return erfcore(x, 1);
}

double Lambda::normcdf(double x)
{
    // Negating x turns the lower tail into erfc of a positive argument, so small probabilities
    // keep their relative accuracy instead of being lost in 1 - erf.
    return 0.5 * erfcore(timesHalfSqrt2(-x), 1);
}

double Lambda::normcdf(double x, double mean, double sigma)
{
    return 0.5 * erfcore(timesHalfSqrt2(-((x - mean) / sigma)), 1);
}

double Lambda::gamma(double x)
{
    double fact = 1.0;
    if (x <= 0.0) {
        // Reflection: gamma(x) = -pi / (sin(pi y) * gamma(y + 1)) with y = -x.
        const double y = -x;
        const double y1 = std::trunc(y);
        // Only the fraction of y enters the sine, and the parity of y1 restores the sign. For x =
        // -1.5: y1 = 1, fact = pi, and pi / gamma(2.5) = 2.3633.
        fact = -kPi / std::sin(kPi * (y - y1)) * (1.0 - 2.0 * std::fmod(y1, 2.0));
        return fact / gamma(y + 1.0);
    }
    double divisor = 1.0;
    if (x < 1.0) {
        // Uses gamma(x) = gamma(x + 1) / x; the division waits until the return.
        divisor = x;
        x = x + 1.0;
    }
    double res;
    if (x < 12.0) {
        // Reduces x to y in [1, 2) and multiplies back up. For x = 4.5: n = 3, y = 1.5, and
        // gamma(1.5) * 1.5 * 2.5 * 3.5 = 11.6317. A whole x has z = 0, so the fit gives exactly 1
        // and the product is a plain factorial.
        const double n = std::trunc(x) - 1.0;
        double y = x - n; // in [1, 2)
        const double z = y - 1.0;
        double num = 0.0;
        double den = 1.0;
        for (int i = 0; i < 8; ++i) {
            num = (num + kGp[i]) * z;
            den = den * z + kGq[i];
        }
        res = num / den + 1.0;
        for (int i = 0; i < static_cast<int>(n); ++i) {
            res *= y;
            y += 1.0;
        }
    } else {
        // Sums the logarithm of gamma and exponentiates only at the end; the result overflows to
        // infinity above about x = 171.6.
        const double ysq = x * x;
        double sum = kGc[6];
        for (int i = 0; i < 6; ++i)
            sum = sum / ysq + kGc[i];
        sum = sum / x - x + 0.9189385332046728;
        sum += (x - 0.5) * std::log(x);
        res = std::exp(sum);
    }
    return res / divisor;
}

// Multiplies the chances that a normal error with variance D[i] stays within half a cycle, for i
// from k on. D[i] = 0.25 gives 0.5 / 0.5 = 1 sigma, a factor of 0.6827. With k = n the product is
// empty and the result 1.
double Lambda::bootstrappedSuccess(const ndarray<double>& D, int k)
{
    const int n = D.length();
    double ps = 1.0;
    for (int i = k; i < n; ++i) {
        const double arg = timesHalfSqrt2(-(0.5 / std::sqrt(D[i])));
        ps *= 2.0 * (0.5 * erfcore(arg, 1)) - 1.0;
    }
    return ps;
}
