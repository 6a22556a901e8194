// Integer ambiguity resolution by the LAMBDA method.
//
// A float ambiguity vector ahat (cycles) with its covariance Qahat (cycles^2)
// is decorrelated by an integer transformation Z (zhat = Z^T ahat,
// Qzhat = Z^T Qahat Z = L^T diag(D) L) and fixed to integers by one of six
// methods: integer least squares by search-and-shrink (1) or by enumeration
// (2), rounding (3), bootstrapping (4), partial fixing to a minimum
// bootstrapped success rate (5), and integer least squares with the
// fixed-failure-rate ratio test (6).
//
// Not thread-safe and not re-entrant: the numeric routines it calls keep
// function-static scratch buffers, so all resolutions run on one thread.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "quorra/ndarray.h"

struct LambdaOptions {
    int method;
    int ncands;
    double P0;
    double MU;
    bool muAuto;
    bool reuse;
};

struct LambdaResults {
    ndarray<double> candidates; // n x ncands, best first; n x 1 float vector when nothing is fixed
    ndarray<double> squaredNorms; // 1 x ncands, ascending
    double successRate; // bootstrapped success rate of a fixed subset (method 5)
    ndarray<double> decorrelatedCovariance; // Qzhat (or its fixed block, method 5)
    ndarray<double> transform; // Z (or its fixed columns, method 5)
    int fixedCount; // number of fixed ambiguities, 0 when none
    double ratioThreshold; // ratio-test threshold of the last method-6 run
};

class Lambda : public LambdaOptions, public LambdaResults {
public:
    using options_t = LambdaOptions;
    using results_t = LambdaResults;

    Lambda();

    // Defaults of the current method (init and defaultConfigure are the same).
    void init();
    void defaultConfigure();
    // Validates the options (assertions) and sets muAuto.
    void checkOptions();
    // Copies the six option fields, then validates them.
    void configure(options_t& options);

    // Sets one option by case-insensitive name: "P0", "MU", "NCANDS", "REUSE".
    // Further arguments are taken as more key/value pairs.
    template <typename... Rest> void parse(const std::string& key, double value, Rest... rest)
    {
        parseOne(key, value);
        if constexpr (sizeof...(rest) > 0) parse(rest...);
    }

    // One ambiguity resolution with the current options; false when the input is rejected.
    bool process(const ndarray<double>& ahat, const ndarray<double>& Qahat);

    // Probability functions.
    static double erfcore(double x, int kind);
    static double erfc(double x);
    static double normcdf(double x);
    static double normcdf(double x, double mean, double sigma);
    static double gamma(double x);

    // Steps of a resolution.
    void decorrelation(const ndarray<double>& ahat, const ndarray<double>& Qahat);
    double ratioinv(double failFixed, double failIls, int n);
    void ssearch(const ndarray<double>& zhat, const ndarray<double>& L, const ndarray<double>& D, int ncands);
    void lsearch(const ndarray<double>& zhat, const ndarray<double>& L, const ndarray<double>& D, int ncands);
    double chistart(const ndarray<double>& L, const ndarray<double>& D, const ndarray<double>& zhat,
        int ncands, double factor);
    void rounding(const ndarray<double>& zhat);
    void bootstrap(const ndarray<double>& zhat, const ndarray<double>& L);
    void parsearch(const ndarray<double>& zhat, const ndarray<double>& Qzhat, const ndarray<double>& Z,
        const ndarray<double>& L, const ndarray<double>& D, double P0, int ncands);

    // Ratio-test thresholds, row-major, 31 rows: column 0 the ILS failure rate,
    // column n the threshold for n ambiguities. table1: fixed failure rate 0.001,
    // 64 columns; table10: 0.01, 41 columns.
    static const float table1[31 * 64];
    static const float table10[31 * 41];

    // Work arrays of the last decorrelation (kept between calls).
    ndarray<double> m_Qahat;
    ndarray<double> m_ahat;
    ndarray<double> m_Qzhat;
    ndarray<double> m_Z;
    ndarray<double> m_L;
    ndarray<double> m_D;
    ndarray<double> m_zhat;
    ndarray<double> m_iZt;

private:
    void parseOne(const std::string& key, double value);
    // Positive definiteness of the symmetric m_Qahat (n x n).
    bool positiveDefinite(int n);
    // Bootstrapped success rate of the decorrelated ambiguities k .. n-1.
    static double bootstrappedSuccess(const ndarray<double>& D, int k);

    // True while the work arrays hold a complete, finite decorrelation that a
    // REUSE run may build on.
    bool m_decorrelated = false;
    // True when the last lsearch found fewer than ncands candidates.
    bool m_searchShort = false;

    // Work arrays that keep their capacity from one call to the next, so that a
    // run of a dimension met before allocates nothing.
    std::vector<double> m_work; // n x n (+ n): factorisation, eigenvalues, products
    std::vector<double> m_eig; // n eigenvalues
    std::vector<double> m_dist, m_acond, m_zcond, m_S; // search state
    std::vector<int> m_step;
    std::vector<double> m_incr, m_back; // integer parts, back-transformation
    std::vector<int> m_dirty; // decorrelation: first row of each column of L that may need reducing
    std::vector<double*> m_rows; // decorrelation: the rows of iZt^T and Z^T in their current order
};
