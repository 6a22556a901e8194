1; % Octave side of the MAT-file oracle tests (a script file, not a function file).
%
%   octave-cli -q matoracle.m dump FILE         print every variable of FILE as Octave loads it
%   octave-cli -q matoracle.m write FILE [-v7]  write a file of every kind with save -v6 (or -v7)
%
% The dump format is the one of matoracle.py (see there).

function t = fmt_value(v, isfloat)
  if !isfloat
    t = strtrim(evalc('disp(v)')); % sprintf would go through double and round 64-bit values
  elseif isnan(v)
    t = 'nan';
  elseif isinf(v)
    if v > 0
      t = 'inf';
    else
      t = '-inf';
    end
  else
    t = sprintf('%.17g', double(v));
  end
end

function t = fmt_entry(v, isfloat)
  if iscomplex(v)
    t = [fmt_value(real(v), isfloat) ',' fmt_value(imag(v), isfloat)];
  else
    t = fmt_value(v, isfloat);
  end
end

function dump_array(name, x, indent)
  sz = strjoin(arrayfun(@num2str, size(x), 'UniformOutput', false), 'x');
  cplx = '';
  if isnumeric(x) && iscomplex(x)
    cplx = ' complex';
  end
  if issparse(x)
    [r, c, v] = find(x);
    line = sprintf('%s%s sparse %s%s :', indent, name, sz, cplx);
    for k = 1:numel(v)
      line = [line sprintf(' %d,%d,', r(k) - 1, c(k) - 1) fmt_entry(v(k), true)];
    end
    printf('%s\n', line);
  elseif iscell(x)
    printf('%s%s cell %s\n', indent, name, sz);
    for k = 1:numel(x)
      dump_array('-', x{k}, [indent '  ']);
    end
  elseif isstruct(x)
    f = fieldnames(x);
    printf('%s%s struct %s fields %s\n', indent, name, sz, strjoin(f', ','));
    for k = 1:numel(x)
      for q = 1:numel(f)
        dump_array('-', x(k).(f{q}), [indent '  ']);
      end
    end
  elseif ischar(x)
    printf('%s%s char %s :%s\n', indent, name, sz, sprintf(' %d', double(x(:))));
  else
    isfloat = isa(x, 'float');
    line = sprintf('%s%s %s %s%s :', indent, name, class(x), sz, cplx);
    for k = 1:numel(x)
      line = [line ' ' fmt_entry(x(k), isfloat)];
    end
    printf('%s\n', line);
  end
end

args = argv();
if numel(args) >= 2 && strcmp(args{1}, 'dump')
  S = load(args{2});
  names = fieldnames(S);
  for k = 1:numel(names)
    dump_array(names{k}, S.(names{k}), '');
  end
elseif numel(args) >= 2 && strcmp(args{1}, 'write')
  d = [1.5 NaN Inf; -Inf -0 1e300];
  s32 = single([0.25 -3]);
  i8 = int8([-128 127]);
  u8 = uint8([0 255]);
  i16 = int16(-32768);
  u16 = uint16([65535 1]);
  i32 = int32([-2147483648; 5]);
  u32 = uint32(4000000000);
  i64 = int64([-4611686018427387904 3]);
  u64 = intmax('uint64');
  z = [1+2i, NaN-4i];
  zs = single(1.5-2i);
  txt = 'hello';
  c = {[1 2], int16(7), {3.5}};
  st.a = 1;
  st.bb = [1 2];
  st23 = struct('p', {0 1 2; 3 4 5}, 'q', {0.5 1.5 2.5; 3.5 4.5 5.5});
  sp0 = sparse(3, 4);
  sp1 = sparse(3, 2, 4.5, 3, 4);
  spm = sparse([1 5 3], [1 1 4], [1 -2 3.5], 5, 6);
  after = 42;
  format = '-v6';
  if numel(args) >= 3
    format = args{3};
  end
  save(format, args{2}, 'd', 's32', 'i8', 'u8', 'i16', 'u16', 'i32', 'u32', 'i64', 'u64', 'z', 'zs', ...
       'txt', 'c', 'st', 'st23', 'sp0', 'sp1', 'spm', 'after');
else
  error('usage: matoracle.m dump FILE | write FILE [-v7]');
end
