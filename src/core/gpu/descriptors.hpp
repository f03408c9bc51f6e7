/*
 * Declares the plain value records the renderer fills in to describe adapters, devices, shaders,
 * layouts, pipelines, buffers, textures, render passes and copies. Bit-set enums combine with |
 * into uint32_t fields, and everything else is an enum, a number or a nested descriptor.
 * Referenced GPU objects are held by shared_ptr, so a descriptor keeps its shaders, layouts,
 * views, textures and buffers alive while it exists. The member initialisers make a default-built
 * record usable as it stands: offscreen adapter options, the default limits, triangle lists
 * without culling, one sample and replace-style blending.
 */
#pragma once
// The descriptor values of the WebGPU-shaped device layer: the enums, usage flags, limits and
// descriptor records that the renderer passes to a device. They mirror WebGPU's dictionaries
// field for field (only the members this system sets), so a native implementation can take
// them over one to one.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::gpu {

// Forward declarations are enough because this header holds these classes only through shared_ptr.
class Buffer;
class Texture;
class TextureView;
class ShaderModule;
class BindGroupLayout;
class PipelineLayout;

// Back ends an instance may open adapters on.
enum Backends : uint32_t {
    // Each back end has its own bit, so sets are formed with | and tested with &. kBackendsPrimary
    // is bits 0 to 3, the value 15.
    kBackendVulkan = 1u << 0,
    kBackendMetal = 1u << 1,
    kBackendDx12 = 1u << 2,
    kBackendBrowserWebGpu = 1u << 3,
    kBackendGl = 1u << 4,
    // Every back end but OpenGL.
    kBackendsPrimary = kBackendVulkan | kBackendMetal | kBackendDx12 | kBackendBrowserWebGpu,
};

struct InstanceDescriptor {
    uint32_t backends = kBackendsPrimary;
    uint32_t flags = 0;  // debug labels, validation layers: none requested
};

enum class PowerPreference { None, LowPower, HighPerformance };

struct RequestAdapterOptions {
    PowerPreference power_preference = PowerPreference::None;
    bool force_fallback_adapter = false;
    // An opaque pointer, never dereferenced through this type.
    const void* compatible_surface = nullptr;  // no surface: offscreen rendering only
};

// The limits of the WebGPU standard's default tier. Push-constant space and the subgroup
// size range are extensions: zero means "not used".
struct Limits {
    uint32_t max_texture_dimension_1d = 8192;
    uint32_t max_texture_dimension_2d = 8192;
    uint32_t max_texture_dimension_3d = 2048;
    uint32_t max_texture_array_layers = 256;
    uint32_t max_bind_groups = 4;
    uint32_t max_bindings_per_bind_group = 1000;
    uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
    uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 4;
    uint32_t max_sampled_textures_per_shader_stage = 16;
    uint32_t max_samplers_per_shader_stage = 16;
    uint32_t max_storage_buffers_per_shader_stage = 8;
    uint32_t max_storage_textures_per_shader_stage = 4;
    uint32_t max_uniform_buffers_per_shader_stage = 12;
    // Byte sizes that are compared with buffer sizes use uint64_t; the counts and alignments use
    // uint32_t.
    uint64_t max_uniform_buffer_binding_size = 65536;
    uint64_t max_storage_buffer_binding_size = 134217728;
    // A uniform buffer binding's offset must be a multiple of this, for example 0, 256 or 512.
    uint32_t min_uniform_buffer_offset_alignment = 256;
    uint32_t min_storage_buffer_offset_alignment = 256;
    uint32_t max_vertex_buffers = 8;
    uint64_t max_buffer_size = 268435456;
    uint32_t max_vertex_attributes = 16;
    uint32_t max_vertex_buffer_array_stride = 2048;
    uint32_t max_inter_stage_shader_variables = 16;
    uint32_t max_color_attachments = 8;
    uint32_t max_color_attachment_bytes_per_sample = 32;
    uint32_t max_compute_workgroup_storage_size = 16384;
    uint32_t max_compute_invocations_per_workgroup = 256;
    uint32_t max_compute_workgroup_size_x = 256;
    uint32_t max_compute_workgroup_size_y = 256;
    uint32_t max_compute_workgroup_size_z = 64;
    uint32_t max_compute_workgroups_per_dimension = 65535;
    uint32_t max_push_constant_size = 0;
    uint32_t min_subgroup_size = 0;
    uint32_t max_subgroup_size = 0;

    // Defaulted equality compares every member in order, so any member added to the struct joins
    // the comparison automatically.
    bool operator==(const Limits&) const = default;
};

struct DeviceDescriptor {
    std::string label;
    uint64_t required_features = 0;  // a bit set; this system requests none
    // A default-constructed Limits asks for exactly the default tier above.
    Limits required_limits;
    const char* trace_path = nullptr;  // no API trace
};

struct ShaderModuleDescriptor {
    std::string label;
    std::string wgsl;
};

// Values are single bits so that a visibility mask such as kStageVertex | kStageFragment = 3 names
// several stages.
enum ShaderStage : uint32_t { kStageVertex = 1, kStageFragment = 2, kStageCompute = 4 };

enum class BufferBindingType { Uniform, Storage, ReadOnlyStorage };

struct BufferBindingLayout {
    BufferBindingType type = BufferBindingType::Uniform;
    bool has_dynamic_offset = false;
    uint64_t min_binding_size = 0;  // 0: no minimum
};

struct BindGroupLayoutEntry {
    uint32_t binding = 0;
    uint32_t visibility = 0;  // ShaderStage bits
    BufferBindingLayout buffer;
    uint32_t count = 0;  // 0: not an array
};

struct BindGroupLayoutDescriptor {
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;
};

struct PushConstantRange {
    uint32_t stages = 0;
    uint32_t start = 0, end = 0;
};

struct PipelineLayoutDescriptor {
    std::string label;
    // The pipeline layout shares ownership of its bind group layouts; their order gives the group
    // indices 0, 1, 2 and so on.
    std::vector<std::shared_ptr<BindGroupLayout>> bind_group_layouts;
    std::vector<PushConstantRange> push_constant_ranges;
};

// Each enumerator has its own record in format_info; Depth32Float is the only depth format here.
enum class TextureFormat { Rgba8Unorm, Rgba8UnormSrgb, Rgba16Float, Depth32Float };

// vertex_format_info indexes its table by this enumerator value, so reordering these entries
// changes which size and component count each format reports.
enum class VertexFormat { Float32, Float32x2, Float32x3, Float32x4, Uint32, Sint32 };

enum class VertexStepMode { Vertex, Instance };

struct VertexAttribute {
    VertexFormat format = VertexFormat::Float32;
    uint64_t offset = 0;
    uint32_t shader_location = 0;
};

struct VertexBufferLayout {
    // Bytes from one element of the buffer to the next; step_mode chooses whether that element
    // advances per vertex or per instance.
    uint64_t array_stride = 0;
    VertexStepMode step_mode = VertexStepMode::Vertex;
    std::vector<VertexAttribute> attributes;
};

// Overridable constants by name; this system overrides none.
using PipelineConstants = std::map<std::string, double>;

struct VertexState {
    std::shared_ptr<ShaderModule> module;
    std::string entry_point;
    PipelineConstants constants;
    bool zero_initialize_workgroup_memory = true;
    std::vector<VertexBufferLayout> buffers;
};

enum class PrimitiveTopology { PointList, LineList, LineStrip, TriangleList, TriangleStrip };
enum class IndexFormat { Uint16, Uint32 };
enum class FrontFace { Ccw, Cw };
enum class CullMode { None, Front, Back };
enum class PolygonMode { Fill, Line, Point };

struct PrimitiveState {
    PrimitiveTopology topology = PrimitiveTopology::TriangleList;
    // Only meaningful for the strip topologies; absent for lists.
    std::optional<IndexFormat> strip_index_format;
    FrontFace front_face = FrontFace::Ccw;
    // With CullMode::None both faces are kept, so front_face does not decide visibility by
    // default.
    CullMode cull_mode = CullMode::None;
    PolygonMode polygon_mode = PolygonMode::Fill;
    bool unclipped_depth = false;
    bool conservative = false;
};

enum class CompareFunction { Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always };
enum class StencilOperation { Keep, Zero, Replace, Invert, IncrementClamp, DecrementClamp, IncrementWrap, DecrementWrap };

struct StencilFaceState {
    CompareFunction compare = CompareFunction::Always;
    StencilOperation fail_op = StencilOperation::Keep;
    StencilOperation depth_fail_op = StencilOperation::Keep;
    StencilOperation pass_op = StencilOperation::Keep;
};

struct DepthStencilState {
    TextureFormat format = TextureFormat::Depth32Float;
    bool depth_write_enabled = false;
    // Always with writes disabled lets every fragment pass and leaves the depth attachment
    // unchanged.
    CompareFunction depth_compare = CompareFunction::Always;
    StencilFaceState stencil_front, stencil_back;
    // Zero masks mean stencil tests read no bits and stencil operations write none.
    uint32_t stencil_read_mask = 0, stencil_write_mask = 0;
    int32_t depth_bias = 0;
    float depth_bias_slope_scale = 0.0f;
    float depth_bias_clamp = 0.0f;
};

struct MultisampleState {
    uint32_t count = 1;
    // All bits set enable every sample; with count 1 only bit 0 matters.
    uint32_t mask = 0xFFFFFFFFu;
    bool alpha_to_coverage_enabled = false;
};

enum class BlendFactor { Zero, One, Src, OneMinusSrc, SrcAlpha, OneMinusSrcAlpha };
enum class BlendOperation { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
    // One and Zero with Add give src * 1 + dst * 0, which replaces the destination with the
    // source.
    BlendFactor src_factor = BlendFactor::One;
    BlendFactor dst_factor = BlendFactor::Zero;
    BlendOperation operation = BlendOperation::Add;
};

struct BlendState {
    BlendComponent color, alpha;
};

// kWriteAll is 1 | 2 | 4 | 8, all four channels.
enum ColorWrite : uint32_t { kWriteRed = 1, kWriteGreen = 2, kWriteBlue = 4, kWriteAlpha = 8, kWriteAll = 15 };

struct ColorTargetState {
    TextureFormat format = TextureFormat::Rgba8Unorm;
    // An absent blend writes the fragment output without blending.
    std::optional<BlendState> blend;
    uint32_t write_mask = kWriteAll;
};

struct FragmentState {
    std::shared_ptr<ShaderModule> module;
    std::string entry_point;
    PipelineConstants constants;
    bool zero_initialize_workgroup_memory = true;
    // Each index is a colour attachment location; an empty optional leaves that location without a
    // target.
    std::vector<std::optional<ColorTargetState>> targets;
};

struct RenderPipelineDescriptor {
    std::string label;
    std::shared_ptr<PipelineLayout> layout;
    VertexState vertex;
    PrimitiveState primitive;
    std::optional<DepthStencilState> depth_stencil;
    MultisampleState multisample;
    std::optional<FragmentState> fragment;
    // Zero disables multiview; any other value is the view count.
    uint32_t multiview = 0;  // 0: none
};

// Usage bits combine with |, for example kBufferCopyDst | kBufferMapRead = 0x0009 for a buffer
// that receives a copy and is read back.
enum BufferUsage : uint32_t {
    kBufferMapRead = 0x0001,
    kBufferMapWrite = 0x0002,
    kBufferCopySrc = 0x0004,
    kBufferCopyDst = 0x0008,
    kBufferIndex = 0x0010,
    kBufferVertex = 0x0020,
    kBufferUniform = 0x0040,
    kBufferStorage = 0x0080,
};

struct BufferDescriptor {
    std::string label;
    uint64_t size = 0;
    uint32_t usage = 0;
    // When true the buffer starts mapped for writing and must be unmapped before the queue uses
    // it.
    bool mapped_at_creation = false;
};

enum TextureUsage : uint32_t {
    kTextureCopySrc = 0x01,
    kTextureCopyDst = 0x02,
    kTextureBinding = 0x04,
    kTextureStorageBinding = 0x08,
    kTextureRenderAttachment = 0x10,
};

enum class TextureDimension { D1, D2, D3 };

struct Extent3D {
    // Defaults describe a single texel with one layer; a 2D texture sets width and height and
    // leaves depth_or_array_layers at 1.
    uint32_t width = 1, height = 1, depth_or_array_layers = 1;
};

struct TextureDescriptor {
    std::string label;
    Extent3D size;
    uint32_t mip_level_count = 1;
    uint32_t sample_count = 1;
    TextureDimension dimension = TextureDimension::D2;
    TextureFormat format = TextureFormat::Rgba8Unorm;
    uint32_t usage = 0;
    // Extra formats that views of this texture may use; empty allows only the texture's own
    // format.
    std::vector<TextureFormat> view_formats;
};

// The default view: the whole texture in its own format.
struct TextureViewDescriptor {
    std::string label;
};

struct CommandEncoderDescriptor {
    std::string label;
};

struct Color {
    // Components are double as in WebGPU; encode_clear_colour narrows each to float before
    // encoding.
    double r = 0, g = 0, b = 0, a = 0;
};

enum class StoreOp { Store, Discard };

template <class V>
struct Operations {
    std::optional<V> clear;  // load operation: clear with this value, or load when absent
    // Store keeps the pass results in the attachment; Discard leaves its contents undefined
    // afterwards.
    StoreOp store = StoreOp::Store;
};

struct RenderPassColorAttachment {
    std::shared_ptr<TextureView> view;
    // Null unless the view is multisampled and should be resolved into this single-sample view.
    std::shared_ptr<TextureView> resolve_target;
    Operations<Color> ops;
};

struct RenderPassDepthStencilAttachment {
    std::shared_ptr<TextureView> view;
    // An absent member means the pass sets no load or store operation for that aspect.
    std::optional<Operations<float>> depth_ops;
    std::optional<Operations<uint32_t>> stencil_ops;
};

struct RenderPassDescriptor {
    std::string label;
    std::vector<std::optional<RenderPassColorAttachment>> color_attachments;
    std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment;
    // Null pointers request no timestamp writes and no occlusion queries.
    const void* timestamp_writes = nullptr;
    const void* occlusion_query_set = nullptr;
};

struct Origin3D {
    uint32_t x = 0, y = 0, z = 0;
};

enum class TextureAspect { All, DepthOnly, StencilOnly };

struct ImageCopyTexture {
    std::shared_ptr<Texture> texture;
    uint32_t mip_level = 0;
    Origin3D origin;
    TextureAspect aspect = TextureAspect::All;
};

struct ImageDataLayout {
    uint64_t offset = 0;
    // For texture-to-buffer copies this must be a multiple of kCopyBytesPerRowAlignment: a
    // 100-texel Rgba8Unorm row holds 400 bytes and is padded to 512.
    std::optional<uint32_t> bytes_per_row;
    // Absent rows_per_image is enough when the copy covers a single image.
    std::optional<uint32_t> rows_per_image;
};

struct ImageCopyBuffer {
    std::shared_ptr<Buffer> buffer;
    ImageDataLayout layout;
};

enum class MapMode { Read, Write };

// The outcome of a mapAsync request: success, or the reason it failed.
struct MapResult {
    // error carries text only when ok is false.
    bool ok = true;
    std::string error;
};
using MapCallback = std::function<void(const MapResult&)>;

// Pending lies between a map_async request and its callback; get_mapped_range needs Mapped.
enum class MapState { Unmapped, Pending, Mapped };

// What a device reports to its error handler.
enum class ErrorType { Validation, OutOfMemory, Internal };
using ErrorHandler = std::function<void(ErrorType, const std::string& message)>;

// Copies from a texture into a buffer need rows whose byte pitch is a multiple of this.
inline constexpr uint32_t kCopyBytesPerRowAlignment = 256;

}  // namespace qx::gpu
