#!/usr/bin/env node
// The renderer's oracle: Dawn (the `webgpu` package) creates render pipelines from full
// descriptors and executes clear-and-read-back frames, so the software device's results can
// be compared with a real WebGPU implementation.
//
//   node render_oracle.js <backend> [request.json]      backend: "null" or "vulkan"
//
// Request (stdin, or the file): one JSON document
//   {"pipelines": [{"name": "...", "code": "<WGSL>", "shaderLabel": "...",
//                   "bindGroupLayout": <GPUBindGroupLayoutDescriptor>,
//                   "layoutLabel": "...", "descriptor": <GPURenderPipelineDescriptor without
//                   layout and modules>}],
//    "clears": [{"width": w, "height": h, "colour": [r, g, b, a]}]}
// Each clear is the renderer's frame: an rgba8unorm-srgb colour target cleared to the colour
// and a depth32float target cleared to 1.0 and discarded, copied into a buffer with rows
// padded to 256 bytes and mapped for reading.
//
// Output (stdout), one line each:
//   adapter <description>
//   pipeline <name> ok            or   pipeline <name> error <message with newlines as " | ">
//   clear <index> <byte> <byte> ...   (width * height * 4 bytes, rows without padding)
// Exit status 0 when every line was written, 2 (with a line "fatal <reason>") when the
// oracle could not run. On the vulkan back end the Vulkan loader must find a CPU driver
// (VK_ICD_FILENAMES naming SwiftShader's ICD file, XDG_RUNTIME_DIR set).
import { readFileSync } from 'node:fs';
import { create, globals } from 'webgpu';

Object.assign(globalThis, globals);

function fatal(message) {
    process.stdout.write(`fatal ${message.replace(/\n/g, ' | ')}\n`);
    process.exit(2);
}

async function captured(device, make) {
    const errors = [];
    device.pushErrorScope('validation');
    device.pushErrorScope('internal');
    let value;
    try {
        value = make();
    } catch (e) {
        errors.push(String((e && e.message) || e));
    }
    for (let i = 0; i < 2; ++i) {
        const error = await device.popErrorScope();
        if (error) errors.push(error.message);
    }
    return [value, errors];
}

async function pipeline(device, wanted) {
    const errors = [];
    const [module, moduleErrors] = await captured(device, () =>
        device.createShaderModule({ label: wanted.shaderLabel, code: wanted.code }));
    errors.push(...moduleErrors);
    if (module) {
        const info = await module.getCompilationInfo();
        for (const m of info.messages) if (m.type === 'error') errors.push(`${m.lineNum}:${m.linePos} ${m.message}`);
    }
    if (errors.length) return errors;
    const [bgl, bglErrors] = await captured(device, () => device.createBindGroupLayout(wanted.bindGroupLayout));
    const [layout, layoutErrors] = await captured(device, () =>
        device.createPipelineLayout({ label: wanted.layoutLabel, bindGroupLayouts: [bgl] }));
    const d = structuredClone(wanted.descriptor);
    d.layout = layout;
    d.vertex.module = module;
    d.fragment.module = module;
    const [, pipelineErrors] = await captured(device, () => device.createRenderPipeline(d));
    return [...bglErrors, ...layoutErrors, ...pipelineErrors];
}

async function clear(device, { width, height, colour }) {
    const paddedRow = Math.ceil((width * 4) / 256) * 256;
    const size = { width, height, depthOrArrayLayers: 1 };
    const target = device.createTexture({
        label: 'quorix_render.forward.colour', size, format: 'rgba8unorm-srgb',
        usage: GPUTextureUsage.RENDER_ATTACHMENT | GPUTextureUsage.COPY_SRC,
    });
    const depth = device.createTexture({
        label: 'quorix_render.forward.depth', size, format: 'depth32float',
        usage: GPUTextureUsage.RENDER_ATTACHMENT,
    });
    const buffer = device.createBuffer({
        label: 'quorix_render.readback', size: paddedRow * height,
        usage: GPUBufferUsage.MAP_READ | GPUBufferUsage.COPY_DST,
    });
    const encoder = device.createCommandEncoder({ label: 'quorix_render.encoder' });
    const pass = encoder.beginRenderPass({
        label: 'quorix_render.forward.pass',
        colorAttachments: [{
            view: target.createView(), loadOp: 'clear', storeOp: 'store',
            clearValue: { r: colour[0], g: colour[1], b: colour[2], a: colour[3] },
        }],
        depthStencilAttachment: {
            view: depth.createView(), depthLoadOp: 'clear', depthClearValue: 1.0, depthStoreOp: 'discard',
        },
    });
    pass.end();
    encoder.copyTextureToBuffer({ texture: target, mipLevel: 0, origin: [0, 0, 0], aspect: 'all' },
        { buffer, offset: 0, bytesPerRow: paddedRow, rowsPerImage: height }, size);
    device.queue.submit([encoder.finish()]);
    await buffer.mapAsync(GPUMapMode.READ, 0, paddedRow * height);
    const mapped = new Uint8Array(buffer.getMappedRange());
    const out = [];
    for (let y = 0; y < height; ++y) out.push(...mapped.subarray(y * paddedRow, y * paddedRow + width * 4));
    buffer.unmap();
    target.destroy();
    depth.destroy();
    buffer.destroy();
    return out;
}

async function main() {
    const backend = process.argv[2];
    if (backend !== 'null' && backend !== 'vulkan') fatal('usage: render_oracle.js null|vulkan [request.json]');
    let request;
    try {
        request = JSON.parse(readFileSync(process.argv[3] || 0, 'utf8'));
    } catch (e) {
        fatal(`cannot read the request: ${e.message}`);
    }
    const gpu = create([`backend=${backend}`]);
    const adapter = await gpu.requestAdapter({ powerPreference: 'high-performance' });
    if (!adapter) fatal(`no adapter on the ${backend} back end`);
    const device = await adapter.requestDevice({ label: 'quorix_render.device' });
    const uncaptured = [];
    device.addEventListener('uncapturederror', (event) => uncaptured.push(event.error.message));
    const info = adapter.info || {};
    const lines = [`adapter ${[info.vendor, info.architecture, info.device, info.description].filter(Boolean).join(' ') || backend}`];

    for (const wanted of request.pipelines || []) {
        const errors = await pipeline(device, wanted);
        errors.push(...uncaptured.splice(0));
        lines.push(`pipeline ${wanted.name} ` + (errors.length ? `error ${errors.join(' | ').replace(/\n/g, ' | ')}` : 'ok'));
    }
    const clears = request.clears || [];
    for (let i = 0; i < clears.length; ++i) {
        const bytes = await clear(device, clears[i]);
        if (uncaptured.length) fatal(`clear ${i}: ${uncaptured.join(' | ')}`);
        lines.push(`clear ${i} ${bytes.join(' ')}`);
    }
    device.destroy();
    process.stdout.write(lines.join('\n') + '\n');
    process.exit(0);  // dawn.node may keep the event loop alive after the device is gone
}

main().catch((e) => fatal(String((e && e.stack) || e)));
