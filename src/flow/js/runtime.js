// Sets up one fresh global object for a script: `require`, `console` and the library globals.
// Keep this file ASCII: the engine references its bytes as ASCII text.
// Evaluated as an expression; the engine calls the function it yields once per evaluation with
// the global object and the native hooks (see script_engine.cpp). Built-ins are captured here,
// before the script runs, so a script that replaces them cannot break require or console.
(function (global, native) {
    'use strict';
    var ObjectKeys = Object.keys;
    var ObjectDefine = Object.defineProperty;
    var ObjectGetProto = Object.getPrototypeOf;
    var ObjectGetOwnDesc = Object.getOwnPropertyDescriptor;
    var ObjectToString = Object.prototype.toString;
    var HasOwn = Object.prototype.hasOwnProperty;
    var ArrayIsArray = Array.isArray;
    var JSONParse = JSON.parse;
    var JSONStringify = JSON.stringify;
    var ReflectApply = Reflect.apply;
    var StringCtor = String;
    var NumberCtor = Number;
    var parseIntFn = parseInt;
    var parseFloatFn = parseFloat;
    var ErrorCtor = Error;
    var TypeErrorCtor = TypeError;
    var SyntaxErrorCtor = SyntaxError;
    var ObjectProto = Object.prototype;
    var ErrorProto = Error.prototype;
    var DateToISO = Date.prototype.toISOString;
    var DateGetTime = Date.prototype.getTime;
    var RegExpToString = RegExp.prototype.toString;
    var ErrorToString = Error.prototype.toString;
    var FunctionToString = Function.prototype.toString;
    var SymbolToString = Symbol.prototype.toString;
    var StrReplace = String.prototype.replace;
    var StrSlice = String.prototype.slice;
    var StrLastIndexOf = String.prototype.lastIndexOf;
    var StrCharCodeAt = String.prototype.charCodeAt;
    var StrSplit = String.prototype.split;
    var ArrJoin = Array.prototype.join;
    var ArrPush = Array.prototype.push;
    var ArrPop = Array.prototype.pop;
    var ArrIndexOf = Array.prototype.indexOf;
    var RegExpTest = RegExp.prototype.test;
    var RegExpExec = RegExp.prototype.exec;
    // The prototypes whose toString Node's %s treats as built-in.
    var builtinProtos = [ObjectProto, ErrorProto, Array.prototype, Date.prototype,
                         RegExp.prototype, Function.prototype, Number.prototype,
                         String.prototype, Boolean.prototype, Symbol.prototype];

    function call(fn, self) {
        return ReflectApply(fn, self, ArrayProtoSlice(arguments, 2));
    }
    function ArrayProtoSlice(args, from) {
        var out = [];
        for (var i = from; i < args.length; i++) {
            out[out.length] = args[i];
        }
        return out;
    }
    function join(list, sep) {
        return call(ArrJoin, list, sep);
    }
    function push(list, item) {
        list[list.length] = item;
    }

    // Formatting and module lookup are made on the first console call or require: most scripts
    // use neither. Everything they take from the built-ins is captured above.
    var made;
    function tools() {
        if (made === undefined) {
            made = makeTools();
        }
        return made;
    }

    function makeTools() {
        // util.inspect, single line ---------------------------------------------------------

        var identifierRe = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

        function quote(s) {
            return "'" + call(StrReplace, s, /[\\'\n\r\t\b\f\v]/g, function (c) {
                switch (c) {
                    case '\n': return '\\n';
                    case '\r': return '\\r';
                    case '\t': return '\\t';
                    case '\b': return '\\b';
                    case '\f': return '\\f';
                    case '\v': return '\\v';
                    default: return '\\' + c;
                }
            }) + "'";
        }

        function isError(v) {
            return call(ObjectToString, v) === '[object Error]' || v instanceof ErrorCtor;
        }

        function formatNumber(n) {
            return n === 0 && 1 / n < 0 ? '-0' : StringCtor(n);
        }

        function functionName(fn) {
            var name;
            try {
                name = fn.name;
            } catch (e) {
                name = '';
            }
            var kind = 'Function';
            try {
                var src = call(FunctionToString, fn);
                if (call(RegExpTest, /^class\b/, src)) {
                    kind = 'class';
                }
            } catch (e) {
                // keep Function
            }
            if (kind === 'class') {
                return '[class ' + (name || '(anonymous)') + ']';
            }
            return name ? '[Function: ' + name + ']' : '[Function (anonymous)]';
        }

        function inspect(value, opts) {
            var depth = opts && typeof opts === 'object' && opts.depth !== undefined
                ? opts.depth
                : 2;
            if (depth === null) {
                depth = Infinity;
            }
            return inspectValue(value, depth, [], true);
        }

        function inspectValue(v, depth, seen, top) {
            switch (typeof v) {
                case 'undefined': return 'undefined';
                case 'boolean': return v ? 'true' : 'false';
                case 'number': return formatNumber(v);
                case 'bigint': return StringCtor(v) + 'n';
                case 'string': return quote(v);
                case 'symbol': return call(SymbolToString, v);
                case 'function': return functionName(v);
            }
            if (v === null) {
                return 'null';
            }
            if (call(ArrIndexOf, seen, v) >= 0) {
                return '[Circular *1]';
            }
            var tag = call(ObjectToString, v);
            if (tag === '[object Date]') {
                var t = call(DateGetTime, v);
                return t !== t ? 'Invalid Date' : call(DateToISO, v);
            }
            if (tag === '[object RegExp]') {
                return call(RegExpToString, v);
            }
            if (isError(v)) {
                try {
                    return v.stack ? call(ErrorToString, v) + '\n' + v.stack
                                   : call(ErrorToString, v);
                } catch (e) {
                    return '[Error]';
                }
            }
            var isArray = ArrayIsArray(v);
            if (depth < 0) {
                return isArray ? '[Array]' : '[Object]';
            }
            push(seen, v);
            var parts = [];
            var keys = ObjectKeys(v);
            if (isArray) {
                var holes = 0;
                for (var i = 0; i < v.length; i++) {
                    if (!call(HasOwn, v, i)) {
                        holes++;
                        continue;
                    }
                    if (holes) {
                        push(parts, '<' + holes + ' empty item' + (holes > 1 ? 's' : '') + '>');
                        holes = 0;
                    }
                    push(parts, inspectValue(v[i], depth - 1, seen, false));
                }
                if (holes) {
                    push(parts, '<' + holes + ' empty item' + (holes > 1 ? 's' : '') + '>');
                }
            }
            for (var k = 0; k < keys.length; k++) {
                var key = keys[k];
                if (isArray && call(RegExpTest, /^(0|[1-9][0-9]*)$/, key)) {
                    continue;
                }
                var shown = call(RegExpTest, identifierRe, key) ? key : quote(key);
                var item;
                try {
                    item = inspectValue(v[key], depth - 1, seen, false);
                } catch (e) {
                    item = '[Getter]';
                }
                push(parts, shown + ': ' + item);
            }
            call(ArrPop, seen);
            var prefix = '';
            if (!isArray) {
                var proto = ObjectGetProto(v);
                if (proto === null) {
                    prefix = '[Object: null prototype] ';
                } else {
                    var ctor;
                    try {
                        ctor = proto.constructor;
                    } catch (e) {
                        ctor = undefined;
                    }
                    var cname = typeof ctor === 'function' ? ctor.name : '';
                    if (cname && cname !== 'Object') {
                        prefix = cname + ' ';
                    }
                }
            }
            if (parts.length === 0) {
                return prefix + (isArray ? '[]' : '{}');
            }
            var body = join(parts, ', ');
            return prefix + (isArray ? '[ ' + body + ' ]' : '{ ' + body + ' }');
        }

        // util.format -------------------------------------------------------------------------

        // Node's rule for %s: objects whose toString is a built-in one are inspected instead.
        function hasBuiltInToString(v) {
            if (typeof v.toString !== 'function' || call(HasOwn, v, 'toString')) {
                return typeof v.toString !== 'function';
            }
            var o = v;
            do {
                o = ObjectGetProto(o);
            } while (o !== null && !call(HasOwn, o, 'toString'));
            return o === null || call(ArrIndexOf, builtinProtos, o) >= 0;
        }

        function formatS(v) {
            if (typeof v === 'number') {
                return formatNumber(v);
            }
            if (typeof v === 'bigint') {
                return StringCtor(v) + 'n';
            }
            if (typeof v === 'symbol') {
                return call(SymbolToString, v);
            }
            if (v !== null && typeof v === 'object' && hasBuiltInToString(v)) {
                return inspectValue(v, 0, [], true);
            }
            return StringCtor(v);
        }

        function formatJ(v) {
            try {
                var s = JSONStringify(v);
                return s === undefined ? 'undefined' : s;
            } catch (e) {
                return '[Circular]';
            }
        }

        function format() {
            var args = arguments;
            var first = args[0];
            var out = '';
            var next = 0;
            if (typeof first === 'string') {
                next = 1;
                var last = 0;
                for (var i = 0; i < first.length - 1; i++) {
                    if (call(StrCharCodeAt, first, i) !== 37) {  // '%'
                        continue;
                    }
                    var c = first[i + 1];
                    var piece;
                    if (c === '%') {
                        out += call(StrSlice, first, last, i) + '%';
                        last = i + 2;
                        i++;
                        continue;
                    }
                    if (next >= args.length) {
                        continue;
                    }
                    var a = args[next];
                    switch (c) {
                        case 's': piece = formatS(a); break;
                        case 'd':
                            piece = typeof a === 'bigint' ? StringCtor(a) + 'n'
                                  : typeof a === 'symbol' ? 'NaN' : formatNumber(NumberCtor(a));
                            break;
                        case 'i':
                            piece = typeof a === 'bigint' ? StringCtor(a) + 'n'
                                  : typeof a === 'symbol' ? 'NaN' : formatNumber(parseIntFn(a));
                            break;
                        case 'f':
                            piece = typeof a === 'symbol' ? 'NaN' : formatNumber(parseFloatFn(a));
                            break;
                        case 'j': piece = formatJ(a); break;
                        case 'o': piece = inspectValue(a, 4, [], true); break;
                        case 'O': piece = inspectValue(a, 2, [], true); break;
                        case 'c': piece = ''; break;
                        default: continue;
                    }
                    out += call(StrSlice, first, last, i) + piece;
                    last = i + 2;
                    next++;
                    i++;
                }
                out += call(StrSlice, first, last);
            }
            for (; next < args.length; next++) {
                var v = args[next];
                if (out !== '' || next > 0) {
                    out += ' ';
                }
                out += typeof v === 'string' ? v : inspectValue(v, 2, [], true);
            }
            return out;
        }

        var util = { format: format, inspect: inspect };

        var builtins = { console: console, util: util };

        function resolvePath(base, rel) {
            var full = rel[0] === '/' ? rel : base + '/' + rel;
            var parts = call(StrSplit, full, '/');
            var out = [];
            for (var i = 0; i < parts.length; i++) {
                var part = parts[i];
                if (part === '' || part === '.') {
                    continue;
                }
                if (part === '..') {
                    call(ArrPop, out);
                } else {
                    push(out, part);
                }
            }
            return '/' + join(out, '/');
        }

        function loadAsFile(p) {
            if (native.stat(p) === 1) {
                return p;
            }
            if (native.stat(p + '.js') === 1) {
                return p + '.js';
            }
            if (native.stat(p + '.json') === 1) {
                return p + '.json';
            }
            return undefined;
        }

        function loadIndex(p) {
            if (native.stat(p + '/index.js') === 1) {
                return p + '/index.js';
            }
            if (native.stat(p + '/index.json') === 1) {
                return p + '/index.json';
            }
            return undefined;
        }

        function loadAsDirectory(p) {
            if (native.stat(p) !== 2) {
                return undefined;
            }
            var pkgText = native.stat(p + '/package.json') === 1 ? native.read(p + '/package.json')
                                                                 : undefined;
            if (pkgText !== undefined) {
                var main;
                try {
                    main = JSONParse(pkgText).main;
                } catch (e) {
                    var err = new ErrorCtor('Error parsing ' + p + '/package.json: ' + e.message);
                    throw err;
                }
                if (typeof main === 'string' && main !== '') {
                    var m = resolvePath(p, main);
                    var found = loadAsFile(m) || loadIndex(m);
                    if (found) {
                        return found;
                    }
                }
            }
            return loadIndex(p);
        }

        function resolve(name, dir) {
            var relative = name === '.' || name === '..' || name[0] === '/' ||
                           call(StrSlice, name, 0, 2) === './' ||
                           call(StrSlice, name, 0, 3) === '../';
            if (relative) {
                var p = resolvePath(dir, name);
                return loadAsFile(p) || loadAsDirectory(p);
            }
            for (var d = dir; ; d = dirname(d)) {
                if (call(StrSlice, d, -13) !== '/node_modules') {
                    var base = (d === '/' ? '' : d) + '/node_modules/' + name;
                    var found = loadAsFile(base) || loadAsDirectory(base);
                    if (found) {
                        return found;
                    }
                }
                if (d === '/') {
                    return undefined;
                }
            }
        }

        return { format: format, builtins: builtins, resolve: resolve };
    }

    // console ---------------------------------------------------------------------------------

    var write = native.write;
    function logger() {
        return function () {
            write(ReflectApply(tools().format, undefined, arguments));
        };
    }
    var console = { log: logger(), error: logger(), warn: logger(), info: logger(),
                    debug: logger() };

    // require ---------------------------------------------------------------------------------

    var cache = {};

    function dirname(p) {
        var i = call(StrLastIndexOf, p, '/');
        if (i < 0) {
            return '.';
        }
        return i === 0 ? '/' : call(StrSlice, p, 0, i);
    }

    function makeRequire(dir) {
        return function require(name) {
            if (typeof name !== 'string') {
                throw new TypeErrorCtor('The "id" argument must be of type string');
            }
            if (name === '') {
                throw new TypeErrorCtor("The argument 'id' must be a non-empty string");
            }
            var bare = call(StrSlice, name, 0, 5) === 'node:' ? call(StrSlice, name, 5) : name;
            var t = tools();
            if (call(HasOwn, t.builtins, bare)) {
                return t.builtins[bare];
            }
            var file = t.resolve(name, dir);
            if (file === undefined) {
                var err = new ErrorCtor("Cannot find module '" + name + "'");
                err.code = 'MODULE_NOT_FOUND';
                throw err;
            }
            if (call(HasOwn, cache, file)) {
                return cache[file].exports;
            }
            var module = { id: file, filename: file, loaded: false, exports: {} };
            cache[file] = module;
            try {
                var text = native.read(file);
                if (text === undefined) {
                    throw new ErrorCtor("Cannot find module '" + name + "'");
                }
                if (call(StrSlice, file, -5) === '.json') {
                    try {
                        module.exports = JSONParse(text);
                    } catch (e) {
                        throw new SyntaxErrorCtor(file + ': ' + e.message);
                    }
                } else {
                    var fn = native.compile(text, file);
                    var fileDir = dirname(file);
                    var req = makeRequire(fileDir);
                    req.cache = cache;
                    ReflectApply(fn, module.exports,
                                 [module.exports, req, module, file, fileDir]);
                }
            } catch (e) {
                delete cache[file];
                throw e;
            }
            module.loaded = true;
            return module.exports;
        };
    }

    var require = makeRequire(native.cwd);
    require.cache = cache;

    ObjectDefine(global, 'require', { value: require, writable: true, enumerable: true,
                                      configurable: true });
    ObjectDefine(global, 'console', { value: console, writable: true, enumerable: true,
                                      configurable: true });

    // The library globals: the text of a library runs the first time a script reads its global.
    // The library itself assigns the global, which lands in the setter and leaves a plain data
    // property, exactly what running it up front would have left.
    function plain(name, value) {
        ObjectDefine(global, name, { value: value, writable: true, enumerable: true,
                                     configurable: true });
    }
    function lazy(name, index) {
        var loading = false;
        ObjectDefine(global, name, {
            enumerable: true,
            configurable: true,
            get: function () {
                if (loading) {
                    return undefined;
                }
                loading = true;
                native.load(index);
                var d = ObjectGetOwnDesc(global, name);
                if (d && d.get) {
                    // The library did not assign its global (it found a module system).
                    delete global[name];
                    return undefined;
                }
                return global[name];
            },
            set: function (v) {
                plain(name, v);
            },
        });
    }
    if (native.lazy) {
        lazy('moment', 0);
        lazy('_', 1);
    }

    // The handler is called with `this` undefined whatever the script did to Function.prototype.
    // keys: the members a result object is converted with.
    return {
        invoke: function (fn, args) {
            return ReflectApply(fn, undefined, args);
        },
        keys: ObjectKeys,
    };
})
