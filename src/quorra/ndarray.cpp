// The array instances used by the program: values, index lists and masks, and the
// float instance that views static tables.
#include "quorra/ndarray.h"

template class ndarray<double>;
template class ndarray<int>;
template class ndarray<bool>;
template class ndarray<float>;
