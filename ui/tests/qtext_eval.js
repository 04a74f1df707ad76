// Runs a generated status script the way a page does, with a stub __genGetFunction, and prints
// what it built, one item a line:
//   tree <JSON of velabox, getters left out>
//   getter <path>|<target>|<getter name>|<parent is the getter's object>|<key>|<query path>
//   injected <text>   (for every call of alert: code smuggled in by a value ran)
const vm = require('vm');
const fs = require('fs');

const code = fs.readFileSync(0, 'utf8');
const injected = [];
const ctx = vm.createContext({
  __genGetFunction: (...args) => args,
  alert: (x) => injected.push(String(x)),
});
vm.runInContext(code, ctx);

const lines = ['tree ' + JSON.stringify(ctx.velabox)];
function walk(obj, path) {
  for (const k of Object.keys(obj)) {
    const v = obj[k];
    if (typeof v === 'function') {
      const a = v();
      lines.push(['getter ' + path.concat(k).join('.'), a[0], a[1], a[2] === obj, a[3], a[4]]
                     .join('|') + (a.length === 5 ? '' : '|argc=' + a.length));
    } else if (v && typeof v === 'object') {
      walk(v, path.concat(k));
    }
  }
}
walk(ctx.velabox, []);
for (const i of injected) lines.push('injected ' + i);
process.stdout.write(lines.join('\n') + '\n');
