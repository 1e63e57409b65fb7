// Special functions of the model-program language.
#pragma once

namespace kov::lang {

double normal_pdf(double x);
double normal_cdf(double x);
double normal_quantile(double p);   // 0 < p < 1
double log_gamma(double x);         // log |gamma(x)|, thread-safe
double polygamma(int n, double x);  // n-th derivative of digamma; n = 0 is digamma

}  // namespace kov::lang
