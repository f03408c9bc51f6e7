#!/usr/bin/env node
// Validates WGSL shader modules with Dawn (the `webgpu` package) on its null back end, which
// runs the complete WGSL front end and the WebGPU validation without a GPU.
//
// Input (stdin, or the file named by the first argument): one JSON document
//   {"modules": [{"name": "...", "code": "<WGSL>", "pipeline": {...}?}, ...]}
// Output (stdout): one JSON document
//   {"adapter": "<adapter description>",
//    "results": [{"name": "...", "ok": true|false,
//                 "messages": [{"type": "error"|"warning"|"info", "message": "...",
//                               "line": n, "column": n}, ...],
//                 "errors": ["<validation error text>", ...]}, ...]}
// A module is ok when compilation produced no message of type "error" and no validation
// error was raised while creating it (or its pipeline). The exit status is 0 whenever the
// report was written, whatever the modules' results; 2 when the oracle itself could not run.
//
// Optional "pipeline" (a pipeline is created from the module with layout "auto"):
//   {"kind": "render", "vertex": "vs_main" | null, "fragment": "fs_main",
//    "targets": ["rgba8unorm", ...]}
//     A null vertex entry point takes a built-in pass-through vertex stage that feeds
//     @location(0) uv: vec2<f32> (for fragment-only modules).
//   {"kind": "compute", "entry": "main"}
import { readFileSync } from 'node:fs';
import { create, globals } from 'webgpu';

Object.assign(globalThis, globals);

const PASS_THROUGH_VERTEX = `
struct VsOut {
    @builtin(position) pos: vec4<f32>,
    @location(0) uv: vec2<f32>,
}
@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> VsOut {
    let p = vec2<f32>(f32(i & 1u), f32(i >> 1u));
    return VsOut(vec4<f32>(p * 2.0 - 1.0, 0.0, 1.0), p);
}
`;

function fail(message) {
    process.stdout.write(JSON.stringify({ fatal: message }) + '\n');
    process.exit(2);
}

async function validated(device, errors, make) {
    device.pushErrorScope('validation');
    device.pushErrorScope('internal');
    device.pushErrorScope('out-of-memory');
    let value;
    try {
        value = make();
    } catch (e) {
        errors.push(String(e && e.message || e));
    }
    for (let i = 0; i < 3; ++i) {
        const error = await device.popErrorScope();
        if (error) errors.push(error.message);
    }
    return value;
}

async function pipelineOf(device, module, wanted, errors) {
    if (wanted.kind === 'compute') {
        return validated(device, errors, () => device.createComputePipeline({
            layout: 'auto', compute: { module, entryPoint: wanted.entry },
        }));
    }
    if (wanted.kind !== 'render') {
        errors.push(`unknown pipeline kind: ${wanted.kind}`);
        return undefined;
    }
    let vertexModule = module;
    let vertexEntry = wanted.vertex;
    if (vertexEntry === null || vertexEntry === undefined) {
        vertexModule = device.createShaderModule({ code: PASS_THROUGH_VERTEX });
        vertexEntry = 'vs_main';
    }
    const targets = (wanted.targets || ['rgba8unorm']).map((format) => ({ format }));
    return validated(device, errors, () => device.createRenderPipeline({
        layout: 'auto',
        vertex: { module: vertexModule, entryPoint: vertexEntry },
        fragment: { module, entryPoint: wanted.fragment || 'fs_main', targets },
        primitive: { topology: 'triangle-strip' },
    }));
}

async function main() {
    let input;
    try {
        input = JSON.parse(readFileSync(process.argv[2] || 0, 'utf8'));
    } catch (e) {
        fail(`cannot read the request: ${e.message}`);
    }
    if (!input || !Array.isArray(input.modules)) fail('the request has no "modules" array');

    const gpu = create(['backend=null']);
    const adapter = await gpu.requestAdapter();
    if (!adapter) fail('no adapter on the null back end');
    const device = await adapter.requestDevice();
    const uncaptured = [];
    device.addEventListener('uncapturederror', (event) => uncaptured.push(event.error.message));
    const info = adapter.info || {};

    const results = [];
    for (const entry of input.modules) {
        const errors = [];
        const module = await validated(device, errors, () => device.createShaderModule({ code: String(entry.code) }));
        let messages = [];
        if (module) {
            const compilation = await module.getCompilationInfo();
            messages = compilation.messages.map((m) => ({
                type: m.type, message: m.message, line: m.lineNum, column: m.linePos,
            }));
            if (entry.pipeline && !messages.some((m) => m.type === 'error')) {
                await pipelineOf(device, module, entry.pipeline, errors);
            }
        }
        errors.push(...uncaptured.splice(0));
        const ok = errors.length === 0 && !messages.some((m) => m.type === 'error');
        results.push({ name: entry.name ?? null, ok, messages, errors });
    }
    device.destroy();
    process.stdout.write(JSON.stringify({
        adapter: [info.vendor, info.architecture, info.description].filter(Boolean).join(' ') || 'null',
        results,
    }) + '\n');
    // dawn.node may keep the event loop alive after the device is gone.
    process.exit(0);
}

main().catch((e) => fail(String(e && e.stack || e)));
