// How fast the page is, in Debian's chromium driven headless: for square
// brush files of random pixels, the median over a few runs of the time from
// choosing the file to the PBM ready to save, to the picture drawn and to
// the PNG ready, and the conversion itself (the command's main in the
// worker), each time in a page just opened. Compare with the native command on the same files, for example
// hyperfine 'build/brushconv FILE > out.pbm'.
//
//   node measure.mjs PAGE_FOLDER [SIDE...]      (sides default to 4096 16384)
//
// The files are left in a scratch folder, named in the output, for that
// comparison.
import { mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';
import { launchBrowser } from './browser.mjs';

const [folder, ...given] = process.argv.slice(2);
if (!folder) {
    console.error('usage: node measure.mjs PAGE_FOLDER [SIDE...]');
    process.exit(2);
}
const sides = given.length ? given.map(Number) : [4096, 16384];
const runs = 5;
const scratch = mkdtempSync(join(tmpdir(), 'brushconv-measure-'));
const page = join(resolve(folder), 'index.html');

const html = readFileSync(page);
console.log(`page: ${html.length} bytes, ${gzipSync(html, { level: 9 }).length} gzipped`);

let seed = 1;
function brushFile(side) {
    const rowBytes = Math.ceil(side / 16) * 2;
    const bytes = new Uint8Array(16 + rowBytes * side);
    bytes.set([1, 0, side >> 8, side & 0xff, side >> 8, side & 0xff]);
    for (let i = 16; i < bytes.length; ++i)
        bytes[i] = (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 24;
    const name = join(scratch, `random-${side}.brush`);
    writeFileSync(name, bytes);
    return name;
}

const browser = await launchBrowser(scratch);
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
try {
    const tab = await browser.newPage();
    console.log('side    file MB  conversion  to PBM  to picture  to PNG   (ms, median of ' + runs + ')');
    for (const side of sides) {
        const file = brushFile(side);
        const times = { conversion: [], pbm: [], picture: [], png: [] };
        for (let run = 0; run < runs; ++run) {
            await tab.goto(pathToFileURL(page).href);
            // A person takes longer to choose a file than the page to start.
            await new Promise((ready) => setTimeout(ready, 1500));
            await (await tab.$('#chooser')).uploadFile(file);
            await tab.waitForFunction(() => document.querySelector('main').dataset.state !== 'working',
                                      { timeout: 300000 });
            const marks = await tab.evaluate(() => {
                const at = (name) => performance.getEntriesByName(`brushconv:${name}`)[0];
                const start = at('file').startTime;
                return {
                    conversion: at('pbm').detail.conversionMs,
                    pbm: at('pbm').startTime - start,
                    picture: at('picture').startTime - start,
                    png: at('png').startTime - start,
                };
            });
            for (const key of Object.keys(times))
                times[key].push(marks[key]);
        }
        const mb = (statSync(file).size / 2 ** 20).toFixed(1);
        const cells = Object.keys(times).map((key) => median(times[key]).toFixed(0));
        console.log(`${String(side).padEnd(8)}${mb.padStart(7)}  ${cells[0].padStart(10)}  ${cells[1].padStart(6)}  ` +
                    `${cells[2].padStart(10)}  ${cells[3].padStart(6)}   ${file}`);
    }
} finally {
    await browser.close();
}
