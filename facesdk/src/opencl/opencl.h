// OpenCL C interface as the face SDK's code sees it: the standard OpenCL 2.0
// declarations, bound at run time by the library's own loader (see
// opencl_loader.cpp) and kept out of the library's exported symbols.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
// Declares the OpenCL functions the SDK calls and the interface for binding them to a library
// found at run time. One macro table lists each function with its kind, result type, name,
// parameters and arguments, and code that needs something per function passes its own macro as X,
// so the declarations and other expansions share a single list. Here the table is expanded once,
// into prototypes with hidden visibility. The dqf functions then bind the table, name the opened
// library, look up an entry by name and turn error codes into text. Binding happens once per
// process, so a custom candidate list must be given before any entry is used.
#define CL_TARGET_OPENCL_VERSION 200
#endif
#define CL_USE_DEPRECATED_OPENCL_1_0_APIS
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS

#include <CL/cl.h>

#include <string>
#include <vector>

// X(kind, result, name, parameters, arguments) for the 101 entries in slot
// order (core entries of the 2.0 header first, deprecated ones last). kind
// says what an entry answers while unbound: CODE -32 (CL_INVALID_PLATFORM),
// OBJ a null object, VOID nothing.
#define DQF_OPENCL_ENTRIES(X) \
    X(CODE, cl_int, clGetPlatformIDs, (cl_uint num_entries, cl_platform_id * platforms, cl_uint * num_platforms), (num_entries, platforms, num_platforms)) \
    X(CODE, cl_int, clGetPlatformInfo, (cl_platform_id platform, cl_platform_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (platform, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clGetDeviceIDs, (cl_platform_id platform, cl_device_type device_type, cl_uint num_entries, cl_device_id * devices, cl_uint * num_devices), (platform, device_type, num_entries, devices, num_devices)) \
    X(CODE, cl_int, clGetDeviceInfo, (cl_device_id device, cl_device_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (device, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clCreateSubDevices, (cl_device_id in_device, const cl_device_partition_property * properties, cl_uint num_devices, cl_device_id * out_devices, cl_uint * num_devices_ret), (in_device, properties, num_devices, out_devices, num_devices_ret)) \
    X(CODE, cl_int, clRetainDevice, (cl_device_id device), (device)) \
    X(CODE, cl_int, clReleaseDevice, (cl_device_id device), (device)) \
    X(OBJ, cl_context, clCreateContext, (const cl_context_properties * properties, cl_uint num_devices, const cl_device_id * devices, void (CL_CALLBACK * pfn_notify)(const char * errinfo, const void * private_info, size_t cb, void * user_data), void * user_data, cl_int * errcode_ret), (properties, num_devices, devices, pfn_notify, user_data, errcode_ret)) \
    X(OBJ, cl_context, clCreateContextFromType, (const cl_context_properties * properties, cl_device_type device_type, void (CL_CALLBACK * pfn_notify)(const char * errinfo, const void * private_info, size_t cb, void * user_data), void * user_data, cl_int * errcode_ret), (properties, device_type, pfn_notify, user_data, errcode_ret)) \
    X(CODE, cl_int, clRetainContext, (cl_context context), (context)) \
    X(CODE, cl_int, clReleaseContext, (cl_context context), (context)) \
    X(CODE, cl_int, clGetContextInfo, (cl_context context, cl_context_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (context, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(OBJ, cl_command_queue, clCreateCommandQueueWithProperties, (cl_context context, cl_device_id device, const cl_queue_properties * properties, cl_int * errcode_ret), (context, device, properties, errcode_ret)) \
    X(CODE, cl_int, clRetainCommandQueue, (cl_command_queue command_queue), (command_queue)) \
    X(CODE, cl_int, clReleaseCommandQueue, (cl_command_queue command_queue), (command_queue)) \
    X(CODE, cl_int, clGetCommandQueueInfo, (cl_command_queue command_queue, cl_command_queue_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (command_queue, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(OBJ, cl_mem, clCreateBuffer, (cl_context context, cl_mem_flags flags, size_t size, void * host_ptr, cl_int * errcode_ret), (context, flags, size, host_ptr, errcode_ret)) \
    X(OBJ, cl_mem, clCreateSubBuffer, (cl_mem buffer, cl_mem_flags flags, cl_buffer_create_type buffer_create_type, const void * buffer_create_info, cl_int * errcode_ret), (buffer, flags, buffer_create_type, buffer_create_info, errcode_ret)) \
    X(OBJ, cl_mem, clCreateImage, (cl_context context, cl_mem_flags flags, const cl_image_format * image_format, const cl_image_desc * image_desc, void * host_ptr, cl_int * errcode_ret), (context, flags, image_format, image_desc, host_ptr, errcode_ret)) \
    X(OBJ, cl_mem, clCreatePipe, (cl_context context, cl_mem_flags flags, cl_uint pipe_packet_size, cl_uint pipe_max_packets, const cl_pipe_properties * properties, cl_int * errcode_ret), (context, flags, pipe_packet_size, pipe_max_packets, properties, errcode_ret)) \
    X(CODE, cl_int, clRetainMemObject, (cl_mem memobj), (memobj)) \
    X(CODE, cl_int, clReleaseMemObject, (cl_mem memobj), (memobj)) \
    X(CODE, cl_int, clGetSupportedImageFormats, (cl_context context, cl_mem_flags flags, cl_mem_object_type image_type, cl_uint num_entries, cl_image_format * image_formats, cl_uint * num_image_formats), (context, flags, image_type, num_entries, image_formats, num_image_formats)) \
    X(CODE, cl_int, clGetMemObjectInfo, (cl_mem memobj, cl_mem_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (memobj, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clGetImageInfo, (cl_mem image, cl_image_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (image, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clGetPipeInfo, (cl_mem pipe, cl_pipe_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (pipe, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clSetMemObjectDestructorCallback, (cl_mem memobj, void (CL_CALLBACK * pfn_notify)(cl_mem memobj, void * user_data), void * user_data), (memobj, pfn_notify, user_data)) \
    X(OBJ, void *, clSVMAlloc, (cl_context context, cl_svm_mem_flags flags, size_t size, cl_uint alignment), (context, flags, size, alignment)) \
    X(VOID, void, clSVMFree, (cl_context context, void * svm_pointer), (context, svm_pointer)) \
    X(OBJ, cl_sampler, clCreateSamplerWithProperties, (cl_context context, const cl_sampler_properties * sampler_properties, cl_int * errcode_ret), (context, sampler_properties, errcode_ret)) \
    X(CODE, cl_int, clRetainSampler, (cl_sampler sampler), (sampler)) \
    X(CODE, cl_int, clReleaseSampler, (cl_sampler sampler), (sampler)) \
    X(CODE, cl_int, clGetSamplerInfo, (cl_sampler sampler, cl_sampler_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (sampler, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(OBJ, cl_program, clCreateProgramWithSource, (cl_context context, cl_uint count, const char ** strings, const size_t * lengths, cl_int * errcode_ret), (context, count, strings, lengths, errcode_ret)) \
    X(OBJ, cl_program, clCreateProgramWithBinary, (cl_context context, cl_uint num_devices, const cl_device_id * device_list, const size_t * lengths, const unsigned char ** binaries, cl_int * binary_status, cl_int * errcode_ret), (context, num_devices, device_list, lengths, binaries, binary_status, errcode_ret)) \
    X(OBJ, cl_program, clCreateProgramWithBuiltInKernels, (cl_context context, cl_uint num_devices, const cl_device_id * device_list, const char * kernel_names, cl_int * errcode_ret), (context, num_devices, device_list, kernel_names, errcode_ret)) \
    X(CODE, cl_int, clRetainProgram, (cl_program program), (program)) \
    X(CODE, cl_int, clReleaseProgram, (cl_program program), (program)) \
    X(CODE, cl_int, clBuildProgram, (cl_program program, cl_uint num_devices, const cl_device_id * device_list, const char * options, void (CL_CALLBACK * pfn_notify)(cl_program program, void * user_data), void * user_data), (program, num_devices, device_list, options, pfn_notify, user_data)) \
    X(CODE, cl_int, clCompileProgram, (cl_program program, cl_uint num_devices, const cl_device_id * device_list, const char * options, cl_uint num_input_headers, const cl_program * input_headers, const char ** header_include_names, void (CL_CALLBACK * pfn_notify)(cl_program program, void * user_data), void * user_data), (program, num_devices, device_list, options, num_input_headers, input_headers, header_include_names, pfn_notify, user_data)) \
    X(OBJ, cl_program, clLinkProgram, (cl_context context, cl_uint num_devices, const cl_device_id * device_list, const char * options, cl_uint num_input_programs, const cl_program * input_programs, void (CL_CALLBACK * pfn_notify)(cl_program program, void * user_data), void * user_data, cl_int * errcode_ret), (context, num_devices, device_list, options, num_input_programs, input_programs, pfn_notify, user_data, errcode_ret)) \
    X(CODE, cl_int, clUnloadPlatformCompiler, (cl_platform_id platform), (platform)) \
    X(CODE, cl_int, clGetProgramInfo, (cl_program program, cl_program_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (program, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clGetProgramBuildInfo, (cl_program program, cl_device_id device, cl_program_build_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (program, device, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(OBJ, cl_kernel, clCreateKernel, (cl_program program, const char * kernel_name, cl_int * errcode_ret), (program, kernel_name, errcode_ret)) \
    X(CODE, cl_int, clCreateKernelsInProgram, (cl_program program, cl_uint num_kernels, cl_kernel * kernels, cl_uint * num_kernels_ret), (program, num_kernels, kernels, num_kernels_ret)) \
    X(CODE, cl_int, clRetainKernel, (cl_kernel kernel), (kernel)) \
    X(CODE, cl_int, clReleaseKernel, (cl_kernel kernel), (kernel)) \
    X(CODE, cl_int, clSetKernelArg, (cl_kernel kernel, cl_uint arg_index, size_t arg_size, const void * arg_value), (kernel, arg_index, arg_size, arg_value)) \
    X(CODE, cl_int, clSetKernelArgSVMPointer, (cl_kernel kernel, cl_uint arg_index, const void * arg_value), (kernel, arg_index, arg_value)) \
    X(CODE, cl_int, clSetKernelExecInfo, (cl_kernel kernel, cl_kernel_exec_info param_name, size_t param_value_size, const void * param_value), (kernel, param_name, param_value_size, param_value)) \
    X(CODE, cl_int, clGetKernelInfo, (cl_kernel kernel, cl_kernel_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (kernel, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clGetKernelArgInfo, (cl_kernel kernel, cl_uint arg_indx, cl_kernel_arg_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (kernel, arg_indx, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clGetKernelWorkGroupInfo, (cl_kernel kernel, cl_device_id device, cl_kernel_work_group_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (kernel, device, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clWaitForEvents, (cl_uint num_events, const cl_event * event_list), (num_events, event_list)) \
    X(CODE, cl_int, clGetEventInfo, (cl_event event, cl_event_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (event, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(OBJ, cl_event, clCreateUserEvent, (cl_context context, cl_int * errcode_ret), (context, errcode_ret)) \
    X(CODE, cl_int, clRetainEvent, (cl_event event), (event)) \
    X(CODE, cl_int, clReleaseEvent, (cl_event event), (event)) \
    X(CODE, cl_int, clSetUserEventStatus, (cl_event event, cl_int execution_status), (event, execution_status)) \
    X(CODE, cl_int, clSetEventCallback, (cl_event event, cl_int command_exec_callback_type, void (CL_CALLBACK * pfn_notify)(cl_event event, cl_int event_command_status, void * user_data), void * user_data), (event, command_exec_callback_type, pfn_notify, user_data)) \
    X(CODE, cl_int, clGetEventProfilingInfo, (cl_event event, cl_profiling_info param_name, size_t param_value_size, void * param_value, size_t * param_value_size_ret), (event, param_name, param_value_size, param_value, param_value_size_ret)) \
    X(CODE, cl_int, clFlush, (cl_command_queue command_queue), (command_queue)) \
    X(CODE, cl_int, clFinish, (cl_command_queue command_queue), (command_queue)) \
    X(CODE, cl_int, clEnqueueReadBuffer, (cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read, size_t offset, size_t size, void * ptr, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, buffer, blocking_read, offset, size, ptr, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueReadBufferRect, (cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read, const size_t * buffer_origin, const size_t * host_origin, const size_t * region, size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch, size_t host_slice_pitch, void * ptr, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, buffer, blocking_read, buffer_origin, host_origin, region, buffer_row_pitch, buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueWriteBuffer, (cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write, size_t offset, size_t size, const void * ptr, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, buffer, blocking_write, offset, size, ptr, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueWriteBufferRect, (cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write, const size_t * buffer_origin, const size_t * host_origin, const size_t * region, size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch, size_t host_slice_pitch, const void * ptr, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, buffer, blocking_write, buffer_origin, host_origin, region, buffer_row_pitch, buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueFillBuffer, (cl_command_queue command_queue, cl_mem buffer, const void * pattern, size_t pattern_size, size_t offset, size_t size, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, buffer, pattern, pattern_size, offset, size, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueCopyBuffer, (cl_command_queue command_queue, cl_mem src_buffer, cl_mem dst_buffer, size_t src_offset, size_t dst_offset, size_t size, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, src_buffer, dst_buffer, src_offset, dst_offset, size, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueCopyBufferRect, (cl_command_queue command_queue, cl_mem src_buffer, cl_mem dst_buffer, const size_t * src_origin, const size_t * dst_origin, const size_t * region, size_t src_row_pitch, size_t src_slice_pitch, size_t dst_row_pitch, size_t dst_slice_pitch, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, src_buffer, dst_buffer, src_origin, dst_origin, region, src_row_pitch, src_slice_pitch, dst_row_pitch, dst_slice_pitch, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueReadImage, (cl_command_queue command_queue, cl_mem image, cl_bool blocking_read, const size_t * origin, const size_t * region, size_t row_pitch, size_t slice_pitch, void * ptr, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, image, blocking_read, origin, region, row_pitch, slice_pitch, ptr, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueWriteImage, (cl_command_queue command_queue, cl_mem image, cl_bool blocking_write, const size_t * origin, const size_t * region, size_t input_row_pitch, size_t input_slice_pitch, const void * ptr, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, image, blocking_write, origin, region, input_row_pitch, input_slice_pitch, ptr, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueFillImage, (cl_command_queue command_queue, cl_mem image, const void * fill_color, const size_t * origin, const size_t * region, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, image, fill_color, origin, region, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueCopyImage, (cl_command_queue command_queue, cl_mem src_image, cl_mem dst_image, const size_t * src_origin, const size_t * dst_origin, const size_t * region, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, src_image, dst_image, src_origin, dst_origin, region, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueCopyImageToBuffer, (cl_command_queue command_queue, cl_mem src_image, cl_mem dst_buffer, const size_t * src_origin, const size_t * region, size_t dst_offset, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, src_image, dst_buffer, src_origin, region, dst_offset, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueCopyBufferToImage, (cl_command_queue command_queue, cl_mem src_buffer, cl_mem dst_image, size_t src_offset, const size_t * dst_origin, const size_t * region, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, src_buffer, dst_image, src_offset, dst_origin, region, num_events_in_wait_list, event_wait_list, event)) \
    X(OBJ, void *, clEnqueueMapBuffer, (cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_map, cl_map_flags map_flags, size_t offset, size_t size, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event, cl_int * errcode_ret), (command_queue, buffer, blocking_map, map_flags, offset, size, num_events_in_wait_list, event_wait_list, event, errcode_ret)) \
    X(OBJ, void *, clEnqueueMapImage, (cl_command_queue command_queue, cl_mem image, cl_bool blocking_map, cl_map_flags map_flags, const size_t * origin, const size_t * region, size_t * image_row_pitch, size_t * image_slice_pitch, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event, cl_int * errcode_ret), (command_queue, image, blocking_map, map_flags, origin, region, image_row_pitch, image_slice_pitch, num_events_in_wait_list, event_wait_list, event, errcode_ret)) \
    X(CODE, cl_int, clEnqueueUnmapMemObject, (cl_command_queue command_queue, cl_mem memobj, void * mapped_ptr, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, memobj, mapped_ptr, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueMigrateMemObjects, (cl_command_queue command_queue, cl_uint num_mem_objects, const cl_mem * mem_objects, cl_mem_migration_flags flags, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, num_mem_objects, mem_objects, flags, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueNDRangeKernel, (cl_command_queue command_queue, cl_kernel kernel, cl_uint work_dim, const size_t * global_work_offset, const size_t * global_work_size, const size_t * local_work_size, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, kernel, work_dim, global_work_offset, global_work_size, local_work_size, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueNativeKernel, (cl_command_queue command_queue, void (CL_CALLBACK * user_func)(void *), void * args, size_t cb_args, cl_uint num_mem_objects, const cl_mem * mem_list, const void ** args_mem_loc, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, user_func, args, cb_args, num_mem_objects, mem_list, args_mem_loc, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueMarkerWithWaitList, (cl_command_queue command_queue, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueBarrierWithWaitList, (cl_command_queue command_queue, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueSVMFree, (cl_command_queue command_queue, cl_uint num_svm_pointers, void * svm_pointers[], void (CL_CALLBACK * pfn_free_func)(cl_command_queue queue, cl_uint num_svm_pointers, void * svm_pointers[], void * user_data), void * user_data, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, num_svm_pointers, svm_pointers, pfn_free_func, user_data, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueSVMMemcpy, (cl_command_queue command_queue, cl_bool blocking_copy, void * dst_ptr, const void * src_ptr, size_t size, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, blocking_copy, dst_ptr, src_ptr, size, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueSVMMemFill, (cl_command_queue command_queue, void * svm_ptr, const void * pattern, size_t pattern_size, size_t size, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, svm_ptr, pattern, pattern_size, size, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueSVMMap, (cl_command_queue command_queue, cl_bool blocking_map, cl_map_flags flags, void * svm_ptr, size_t size, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, blocking_map, flags, svm_ptr, size, num_events_in_wait_list, event_wait_list, event)) \
    X(CODE, cl_int, clEnqueueSVMUnmap, (cl_command_queue command_queue, void * svm_ptr, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, svm_ptr, num_events_in_wait_list, event_wait_list, event)) \
    X(OBJ, void *, clGetExtensionFunctionAddressForPlatform, (cl_platform_id platform, const char * func_name), (platform, func_name)) \
    X(OBJ, cl_mem, clCreateImage2D, (cl_context context, cl_mem_flags flags, const cl_image_format * image_format, size_t image_width, size_t image_height, size_t image_row_pitch, void * host_ptr, cl_int * errcode_ret), (context, flags, image_format, image_width, image_height, image_row_pitch, host_ptr, errcode_ret)) \
    X(OBJ, cl_mem, clCreateImage3D, (cl_context context, cl_mem_flags flags, const cl_image_format * image_format, size_t image_width, size_t image_height, size_t image_depth, size_t image_row_pitch, size_t image_slice_pitch, void * host_ptr, cl_int * errcode_ret), (context, flags, image_format, image_width, image_height, image_depth, image_row_pitch, image_slice_pitch, host_ptr, errcode_ret)) \
    X(CODE, cl_int, clEnqueueMarker, (cl_command_queue command_queue, cl_event * event), (command_queue, event)) \
    X(CODE, cl_int, clEnqueueWaitForEvents, (cl_command_queue command_queue, cl_uint num_events, const cl_event * event_list), (command_queue, num_events, event_list)) \
    X(CODE, cl_int, clEnqueueBarrier, (cl_command_queue command_queue), (command_queue)) \
    X(CODE, cl_int, clUnloadCompiler, (void), ()) \
    X(OBJ, void *, clGetExtensionFunctionAddress, (const char * func_name), (func_name)) \
    X(OBJ, cl_command_queue, clCreateCommandQueue, (cl_context context, cl_device_id device, cl_command_queue_properties properties, cl_int * errcode_ret), (context, device, properties, errcode_ret)) \
    X(OBJ, cl_sampler, clCreateSampler, (cl_context context, cl_bool normalized_coords, cl_addressing_mode addressing_mode, cl_filter_mode filter_mode, cl_int * errcode_ret), (context, normalized_coords, addressing_mode, filter_mode, errcode_ret)) \
    X(CODE, cl_int, clEnqueueTask, (cl_command_queue command_queue, cl_kernel kernel, cl_uint num_events_in_wait_list, const cl_event * event_wait_list, cl_event * event), (command_queue, kernel, num_events_in_wait_list, event_wait_list, event))


// The entries are defined by the face SDK itself and stay out of its exported
// symbols, so that they never stand in for another library's OpenCL calls.
#define DQF_OPENCL_HIDDEN(kind, result, name, params, args) \
    extern "C" __attribute__((visibility("hidden"))) result CL_API_CALL name params;
// Emits one prototype per row; kind and args are not used in this expansion. The row for
// clRetainDevice becomes an extern "C" hidden declaration of cl_int clRetainDevice(cl_device_id
// device). Parameter lists carry their own parentheses, so their commas don't split the macro
// arguments. These declarations repeat those of CL/cl.h, so a row whose types differ from the
// header is a compile error. The visibility attribute carries over to definitions that see this
// header. The macro supplies the semicolons, so none is needed here.
DQF_OPENCL_ENTRIES(DQF_OPENCL_HIDDEN)
#undef DQF_OPENCL_HIDDEN

namespace dqf {

// Has to equal the number of rows in DQF_OPENCL_ENTRIES: 91 core entries followed by 10 deprecated
// ones, from clCreateImage2D to clEnqueueTask. It is written by hand and not derived from the
// table, so adding or removing a row means changing it too. Row order matters as well, because it
// defines the slot order.
constexpr int kOpenclEntryCount = 101;

// The fixed candidates tried after LIBOPENCL_PATH, in order. Entries without
// a '/' are resolved by the dynamic loader's own search, never relative to
// the working directory.
const std::vector<std::string> &opencl_fixed_candidates();

// Runs the loader once per process: LIBOPENCL_PATH-style path_list (null for
// none; only absolute entries are tried), then the given candidates, then
// every slot is bound. Later calls, and the first-use path of any entry, find
// the table bound and return at once. Returns true when a library is open.
// The default first call uses secure_getenv("LIBOPENCL_PATH") and the fixed
// candidates; tests call it first with their own list.
bool opencl_bind(const char *path_list, const std::vector<std::string> &candidates);

// The name of the library that was opened, empty when none was.
std::string opencl_library_name();

// Address of the library's forwarding function for the entry `name` (the
// same function its own code calls), or null for an unknown name. For tests,
// which cannot see the hidden OpenCL symbols.
void *opencl_entry(const char *name);

// Text of an OpenCL error code ("CL_INVALID_VALUE", ...), "unknown" else.
const char *opencl_error_text(cl_int code);

}  // namespace dqf
