// Node's side of the script benchmark: a fresh vm context per evaluation, running moment.js,
// lodash and the program as one script, then calling handler.
//   node bench/js_bench.js [evaluations]   prints the medians in ms (wall clock and CPU time)
//   node bench/js_bench.js --serve         for each line "<n> <s>" read from standard input, s
//                                          untimed evaluations then n timed ones, answered with
//                                          the medians of the timed ones "<wall ms> <cpu ms>"
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const root = path.join(__dirname, '..', 'node_modules');
const moment = fs.readFileSync(path.join(root, 'moment', 'moment.js'), 'utf8');
const lodash = fs.readFileSync(path.join(root, 'lodash', 'lodash.min.js'), 'utf8');
const program = 'function handler(c) { return moment(c["t"]).format("YYYY") + _.sum(c["list"]) }';
const source = `${moment};${lodash};${program};`;
const n = Number(process.argv[2] || 300);

function once() {
    const ctx = vm.createContext({});
    vm.runInContext(source, ctx);
    return ctx.handler({ t: '2021-03-04', list: [1, 2, 3] });
}

function timed() {
    const cpuStart = process.cpuUsage();
    const start = process.hrtime.bigint();
    if (once() !== '20216') {
        throw new Error('unexpected result');
    }
    const wall = Number(process.hrtime.bigint() - start) / 1e6;
    const used = process.cpuUsage(cpuStart);
    return [wall, (used.user + used.system) / 1e3];
}

const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)].toFixed(3);

for (let i = 0; i < 10; i++) {
    once();
}
if (process.argv[2] === '--serve') {
    let pending = '';
    process.stdin.on('data', (chunk) => {
        pending += chunk;
        let nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const [count, settle] = pending.slice(0, nl).split(' ').map(Number);
            pending = pending.slice(nl + 1);
            for (let i = 0; i < (settle || 0); i++) {
                once();
            }
            const walls = [];
            const cpus = [];
            for (let i = 0; i < (count || 1); i++) {
                const [wall, cpu] = timed();
                walls.push(wall);
                cpus.push(cpu);
            }
            fs.writeSync(1, `${median(walls)} ${median(cpus)}\n`);
        }
    });
} else {
    const times = [];
    const cpu = [];
    for (let i = 0; i < n; i++) {
        const [wall, used] = timed();
        times.push(wall);
        cpu.push(used);
    }
    console.log(`median_node_ms ${median(times)}`);
    console.log(`median_node_cpu_ms ${median(cpu)}`);
}
