// The page's worker: converts one file with the command's own main, off the
// page's thread, then draws it at the size the page shows and makes its PNG.
// It follows the converter module (createBrushconv) in the same script.
'use strict';

// Beyond this many pixels the page refuses a file rather than run out of
// memory part way: the PBM alone is then 128 MiB, and the file as much again.
const MOST_PIXELS = 2 ** 30;
// The picture is drawn at most this many pixels a side, reduced by a power of
// two, so that every eight bits of a row fall into whole cells.
const SHOWN_SIDE = 2048;
// Files whose PBM is at least this large report their progress.
const PROGRESS_FROM = 1 << 22;

const options = () => ({ thisProgram: 'brushconv', print() {}, printErr() {} });

// The module compiles and starts while the worker waits for its file.
let started = createBrushconv(options());

// The browser first runs new WebAssembly as quickly compiled code, and
// optimizes whatever proves busy while it runs; a loop already running keeps
// the first code to its end. The page's first file converted at about half
// the speed of the next ones: a blank picture, converted once by a throwaway
// instance when the page opens, makes the browser optimize the converter
// before any file arrives.
async function warmUp() {
    const module = await createBrushconv(options());
    const side = 2048;
    const blank = new Uint8Array(16 + (side * side) / 8);
    blank.set([1, 0, side >> 8, side & 0xff, side >> 8, side & 0xff]);
    module.FS.writeFile('/blank.brush', blank, { canOwn: true });
    module.FS.close(module.FS.getStream(1));
    module.FS.open('/dev/null', 1);
    module.callMain(['/blank.brush']);
}

onmessage = async ({ data: { file, name, warm } }) => {
    if (warm) {
        // Only a faster start is at stake: a failure here changes nothing.
        const instance = started;
        started = instance.then(warmUp).catch(() => {}).then(() => instance);
        return;
    }
    try {
        await convert(file, name);
    } catch (error) {
        // Typically a RangeError: the browser has no room for the buffers.
        postMessage({ type: 'failed', message: `${name}: this browser could not convert it (${error.message})` });
    }
};

function post(type, fields, transfer) {
    postMessage(Object.assign({ type }, fields), transfer || []);
}

// The bytes of a brush file that its image uses, as the command reads them,
// the size of the PBM it becomes, and the first row the file does not hold
// whole, as the converter's own decoder reads the header; a header it cannot
// read is left for the converter to report.
async function readInput(module, file) {
    const head = new Uint8Array(await file.slice(0, 16).arrayBuffer());
    const at = module._malloc(16 + 4 * 4);
    module.HEAPU8.set(head, at);
    const known = module._brushconv_geometry(at, head.length, file.size, at + 16);
    const [width, height, used, firstMissing] = module.HEAP32.subarray((at + 16) >> 2, (at + 16 + 16) >> 2);
    module._free(at);
    if (!known)
        return { bytes: head };
    if (width * height > MOST_PIXELS)
        return { width, height, refused: true };
    const bytes = new Uint8Array(await file.slice(0, Math.min(file.size, used)).arrayBuffer());
    const pbmSize = `P4\n${width} ${height}\n`.length + height * Math.ceil(width / 8);
    return { bytes, pbmSize, firstMissing };
}

// The side of the largest square the page takes, for its refusal in words
// a person can picture (MOST_PIXELS is an even power of two).
const MOST_SIDE = Math.sqrt(MOST_PIXELS);

// A device that keeps what is written to it in the buffer it is given,
// growing it only if the output ever outran it.
function collector(room, onProgress) {
    let bytes = room;
    let length = 0;
    return {
        write(stream, buffer, offset, count) {
            if (length + count > bytes.length) {
                const larger = new Uint8Array(Math.max(bytes.length * 2, length + count));
                larger.set(bytes.subarray(0, length));
                bytes = larger;
            }
            bytes.set(new Uint8Array(buffer.buffer, buffer.byteOffset + offset, count), length);
            length += count;
            if (onProgress)
                onProgress(length);
            return count;
        },
        result: () => bytes.subarray(0, length),
    };
}

// A report of the converter, about its standard input, said of the file
// by the person's name for it, as the command says it of a named file.
function said(name, report) {
    return `${name}: ${report}`;
}

async function convert(file, name) {
    const module = await started;
    const input = await readInput(module, file);
    if (input.refused) {
        post('failed', {
            message: `${name}: ${input.width} × ${input.height} is too large for this page, which takes up to ` +
                `${MOST_SIDE} × ${MOST_SIDE} (or as many pixels in another shape); the brushconv command converts it`,
        });
        return;
    }

    const FS = module.FS;
    // The file is the converter's standard input: the person's name for it
    // never enters the module, so no name is too long for its stack, none
    // ("." or "..", one with a slash) is one its file system refuses or
    // takes for a path, and the page names the file in every message as the
    // person does.
    FS.writeFile('/input', input.bytes, { canOwn: true });
    FS.close(FS.getStream(0));
    if (FS.open('/input', 0).fd !== 0)
        throw new Error('the file could not be made the standard input');

    // The image is written over the file's own bytes, behind the converter's
    // reading: a PBM header takes at most 15 bytes where the brush header
    // takes 16, and a row of width w ceil(w / 8) where the brush row takes
    // 2 ceil(w / 16), so no byte is written before the converter has read it
    // (the file system reads a copy). A new buffer of the PBM's size made
    // the conversion take half again as long at 4096 × 4096, nearly three
    // times at 16384 × 16384: its pages come from the system one first write
    // at a time, where the file's are already in hand. A file cut short
    // before the size of its PBM gets a buffer of its own of that size.
    const room = input.bytes.length >= input.pbmSize ? input.bytes : new Uint8Array(input.pbmSize || 4096);
    let reported = 0;
    const step = input.pbmSize >= PROGRESS_FROM ? input.pbmSize / 50 : Infinity;
    const image = collector(room, (done) => {
        if (done - reported >= step) {
            reported = done;
            post('progress', { phase: 'converting', done, total: input.pbmSize });
        }
    });
    const reports = collector(new Uint8Array(4096));
    // Standard output and standard error, in that order, become the two
    // collectors: descriptors 1 and 2 are the lowest free once closed.
    for (const [fd, device, major] of [[1, image, 64], [2, reports, 65]]) {
        const id = FS.makedev(major, 0);
        FS.registerDevice(id, { write: device.write });
        FS.mkdev(`/dev/collect${fd}`, id);
        FS.close(FS.getStream(fd));
        if (FS.open(`/dev/collect${fd}`, 1).fd !== fd)
            throw new Error('the standard streams could not be redirected');
    }

    const start = performance.now();
    const status = module.callMain([]);
    const conversionMs = performance.now() - start;
    // The program's name opens each report; the page's messages open with
    // the file's.
    const report = new TextDecoder().decode(reports.result()).trim().replace(/^brushconv: /, '');
    if (status !== 0) {
        post('failed', { message: report ? said(name, report) : `${name}: the converter stopped with status ${status}` });
        return;
    }

    const pbm = image.result();
    const header = /^P4\n(\d+) (\d+)\n/.exec(new TextDecoder('latin1').decode(pbm.subarray(0, 32)));
    if (!header) {
        post('failed', { message: `${name}: the converter wrote no PBM image` });
        return;
    }
    const width = Number(header[1]);
    const height = Number(header[2]);
    const rows = header[0].length;
    post('pbm', { pbm: new Blob([pbm], { type: 'image/x-portable-bitmap' }), width, height, conversionMs,
                  firstMissing: input.firstMissing });

    const shown = reduce(pbm, rows, width, height);
    post('picture', shown, [shown.pixels.buffer]);

    if (width > 0 && height > 0)
        post('png', { png: await png(pbm, rows, width, height) });
    else
        post('png', { png: null });
}

// Black pixels counted per group of bits: for each byte, the count in each
// of its 8 / scale groups of scale bits, most significant first.
function groupCounts(scale) {
    const groups = 8 / scale;
    const counts = new Uint8Array(256 * groups);
    for (let byte = 0; byte < 256; ++byte)
        for (let bit = 0; bit < 8; ++bit)
            if (byte & (0x80 >> bit))
                ++counts[byte * groups + Math.floor(bit / scale)];
    return counts;
}

// The picture as grey RGBA, each cell the share of white among the scale x
// scale pixels it covers; at scale 1, the pixels themselves.
function reduce(pbm, offset, width, height) {
    let scale = 1;
    let shift = 0;
    while (Math.max(width, height) > SHOWN_SIDE * scale) {
        scale *= 2;
        ++shift;
    }
    const cellsWide = Math.ceil(width / scale);
    const cellsHigh = Math.ceil(height / scale);
    const pixels = new Uint8ClampedArray(cellsWide * cellsHigh * 4);
    const rowBytes = Math.ceil(width / 8);
    const groups = scale < 8 ? 8 / scale : 1;
    const counts = groupCounts(scale < 8 ? scale : 8);
    const black = new Uint32Array(rowBytes * groups);
    const byteShift = scale >= 8 ? shift - 3 : 0;
    let cellRow = 0;
    for (let y = 0; y < height; ++y) {
        let at = offset + y * rowBytes;
        if (scale >= 8) {
            for (let b = 0; b < rowBytes; ++b)
                black[b >> byteShift] += counts[pbm[at++]];
        } else {
            for (let b = 0, cell = 0; b < rowBytes; ++b, cell += groups) {
                const first = pbm[at++] * groups;
                for (let g = 0; g < groups; ++g)
                    black[cell + g] += counts[first + g];
            }
        }
        if ((y + 1) % scale !== 0 && y !== height - 1)
            continue;
        const rowsCovered = y + 1 - cellRow * scale;
        let out = cellRow * cellsWide * 4;
        for (let x = 0; x < cellsWide; ++x) {
            const covered = Math.min(scale, width - x * scale) * rowsCovered;
            const grey = 255 - Math.round((255 * black[x]) / covered);
            pixels[out++] = grey;
            pixels[out++] = grey;
            pixels[out++] = grey;
            pixels[out++] = 255;
        }
        black.fill(0);
        ++cellRow;
    }
    return { width: cellsWide, height: cellsHigh, scale, pixels };
}

const crcTable = new Int32Array(256).map((_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k)
        c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c;
});

function crc32(bytes, crc = -1) {
    for (let i = 0; i < bytes.length; ++i)
        crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
    return crc;
}

function chunk(type, data) {
    const bytes = new Uint8Array(12 + data.length);
    const view = new DataView(bytes.buffer);
    view.setUint32(0, data.length);
    for (let i = 0; i < 4; ++i)
        bytes[4 + i] = type.charCodeAt(i);
    bytes.set(data, 8);
    view.setUint32(8 + data.length, ~crc32(bytes.subarray(4, 8 + data.length)));
    return bytes;
}

// The PNG: 1-bit grey, the PBM's rows with their bits turned over (PBM's 1
// is black, PNG's 0), each row behind filter byte 0, compressed by the
// browser's own zlib stream; each piece the stream gives is one IDAT chunk.
async function png(pbm, offset, width, height) {
    const header = new Uint8Array(13);
    const view = new DataView(header.buffer);
    view.setUint32(0, width);
    view.setUint32(4, height);
    header[8] = 1;  // bit depth; colour type 0 (grey), the rest 0
    const parts = [new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header)];

    const stream = new CompressionStream('deflate');
    const writer = stream.writable.getWriter();
    const reading = (async () => {
        const reader = stream.readable.getReader();
        for (;;) {
            const { done, value } = await reader.read();
            if (done)
                return;
            if (value.length > 0)
                parts.push(chunk('IDAT', value));
        }
    })();

    const rowBytes = Math.ceil(width / 8);
    // The unused low bits of a row's last byte stay 0.
    const lastMask = (0xff00 >> (width % 8 || 8)) & 0xff;
    const batchRows = Math.max(1, Math.floor((1 << 20) / (rowBytes + 1)));
    const large = pbm.length >= PROGRESS_FROM;
    for (let y = 0; y < height; y += batchRows) {
        const count = Math.min(batchRows, height - y);
        const batch = new Uint8Array(count * (rowBytes + 1));
        let from = offset + y * rowBytes;
        let to = 0;
        for (let r = 0; r < count; ++r) {
            batch[to++] = 0;
            for (let b = 0; b < rowBytes; ++b)
                batch[to++] = ~pbm[from++];
            batch[to - 1] &= lastMask;
        }
        await writer.write(batch);
        if (large)
            post('progress', { phase: 'making the PNG', done: y + count, total: height });
    }
    await writer.close();
    await reading;
    parts.push(chunk('IEND', new Uint8Array(0)));
    return new Blob(parts, { type: 'image/png' });
}
