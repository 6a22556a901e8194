// The quadratic-surface fit of the correction interpolators, written in
// numpy: the independent reference of the engine's interpolation tests.
#pragma once

#include <string>
#include <vector>

#include "support/numpy.h"

namespace kerlon::test {

// The normalised fit in numpy: prints the coefficients (and multipliers),
// then the surface at the evaluation places.
inline std::string numpyFit(const std::vector<double>& x, const std::vector<double>& y,
    const std::vector<double>& z, const std::vector<double>& xi, const std::vector<double>& yi)
{
    return "x=np.array(" + pyList(x) + ");y=np.array(" + pyList(y) + ");z=np.array(" + pyList(z) + ")\n"
        + "xi=np.array(" + pyList(xi) + ");yi=np.array(" + pyList(yi) + ")\n"
        + "def sc(a):\n"
          "  s=np.std(a,ddof=1) if len(a)>1 else 0.0\n"
          "  return np.mean(a),(1/2.2204e-16 if s<2.2204e-16 else 1/s)\n"
          "mx,sx=sc(x);my,sy=sc(y);mz,sz=sc(z)\n"
          "u=(x-mx)*sx;v=(y-my)*sy;d=(z-mz)*sz\n"
          "A=np.column_stack([u*u,u*v,v*v,u,v,np.ones_like(u)])\n"
          "n=len(x)\n"
          "if n>=6:\n"
          "  c=np.linalg.lstsq(A,d,rcond=None)[0]\n"
          "else:\n"
          "  H=np.zeros((n+6,n+6));H[0,0]=H[1,1]=H[2,2]=1;H[:6,6:]=A.T;H[6:,:6]=A\n"
          "  c=np.linalg.solve(H,np.concatenate([np.zeros(6),d]))\n"
          "for e in c: print(repr(float(e)))\n"
          "ui=(xi-mx)*sx;vi=(yi-my)*sy\n"
          "f=(c[0]*ui*ui+c[1]*ui*vi+c[2]*vi*vi+c[3]*ui+c[4]*vi+c[5])/sz+mz\n"
          "for e in f: print(repr(float(e)))\n";
}

} // namespace kerlon::test
