#!/usr/bin/python3
"""Writes tiny ONNX models with the tensor names and shapes of visual search's
models into the folder given as the only argument:

  vision.onnx          pixel_values [1,3,224,224] -> pooler_output [1,768]
                       (channel means times a fixed 3 x 768 matrix)
  vision_renamed.onnx  the same, its output named last_hidden_state
  text.onnx            input_ids [1,n] int64 -> pooler_output [1,768]
                       (mean of rows of a fixed 1000 x 768 table)
  detector.onnx        input [1,3,640,640] -> dets [1,4,5], labels [1,4]
  sam_encoder.onnx     input_image [h,w,3] -> image_embeddings [1,256,64,64]
  sam_decoder.onnx     the six prompt inputs -> masks [1,4,256,256],
                       iou_predictions [1,4]
  sam_decoder_levels.onnx  the same inputs and outputs: three nested masks
                       and one below the quality floor, the middle one best

The fixed weights follow the formulas below, so tests can recompute them.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="orlimar-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def vision_weights():
    # w[c][k] = sin(c * 768 + k + 1)
    return np.array([[math.sin(c * 768 + k + 1) for k in range(768)] for c in range(3)], dtype=np.float32)


def text_table():
    # t[i][k] = cos(i * 0.37 + k * 0.011)
    i = np.arange(1000, dtype=np.float64)[:, None]
    k = np.arange(768, dtype=np.float64)[None, :]
    return np.cos(i * 0.37 + k * 0.011).astype(np.float32)


def vision(path, output):
    w = numpy_helper.from_array(vision_weights(), "w")
    nodes = [
        helper.make_node("GlobalAveragePool", ["pixel_values"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
        helper.make_node("MatMul", ["flat", "w"], [output]),
    ]
    graph = helper.make_graph(
        nodes, "vision",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, 768])], [w])
    save(graph, path)


def text(path):
    table = numpy_helper.from_array(text_table(), "table")
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        helper.make_node("ReduceMean", ["rows"], ["pooler_output"], axes=[1], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes, "text",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])],
        [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, 768])], [table])
    save(graph, path)


def zero_of(name, out):
    """Nodes giving out = 0 * mean(name): a scalar that ties an input into the graph."""
    return [
        helper.make_node("ReduceMean", [name], [out + "_m"], keepdims=0),
        helper.make_node("Mul", [out + "_m", "zero"], [out]),
    ]


def detector(path):
    dets = np.array([[[10, 10, 110, 60, 0.9],
                      [12, 12, 112, 62, 0.8],
                      [300, 200, 400, 300, 0.5],
                      [0, 0, 1, 1, 0.95]]], dtype=np.float32)
    labels = np.array([[0, 0, 2, 5]], dtype=np.int64)
    init = [numpy_helper.from_array(dets, "dets_c"), numpy_helper.from_array(labels, "labels"),
            numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")]
    nodes = zero_of("input", "z") + [helper.make_node("Add", ["dets_c", "z"], ["dets"])]
    graph = helper.make_graph(
        nodes, "detector",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info("dets", TensorProto.FLOAT, [1, 4, 5]),
         helper.make_tensor_value_info("labels", TensorProto.INT64, [1, 4])], init)
    save(graph, path)


def sam_encoder(path):
    init = [numpy_helper.from_array(np.array([1, 256, 64, 64], dtype=np.int64), "shape")]
    nodes = [
        helper.make_node("ReduceMean", ["input_image"], ["mean"], keepdims=0),
        helper.make_node("Expand", ["mean", "shape"], ["image_embeddings"]),
    ]
    graph = helper.make_graph(
        nodes, "sam_encoder",
        [helper.make_tensor_value_info("input_image", TensorProto.FLOAT, ["h", "w", 3])],
        [helper.make_tensor_value_info("image_embeddings", TensorProto.FLOAT, [1, 256, 64, 64])], init)
    save(graph, path)


def sam_decoder(path):
    # Mask 0: cells x 10..19, y 20..29 foreground (logit 1), the rest -1.
    # Mask 1: all background. Mask 2: every cell foreground. Mask 3: one cell (5, 7).
    masks = -np.ones((1, 4, 256, 256), dtype=np.float32)
    masks[0, 0, 20:30, 10:20] = 1
    masks[0, 2, :, :] = 1
    masks[0, 3, 7, 5] = 1
    iou = np.array([[0.9, 0.1, 0.5, 0.3]], dtype=np.float32)
    constant_decoder(path, masks, iou)


def sam_decoder_levels(path):
    # Masks 0..2: cells x 60..79 / y 40..59, x 50..89 / y 30..69, x 40..99 / y 20..79, with
    # predicted IoU 0.6, 0.9, 0.7; mask 3 (x 0..9, y 0..9) at 0.2 falls below the floor.
    masks = -np.ones((1, 4, 256, 256), dtype=np.float32)
    masks[0, 0, 40:60, 60:80] = 1
    masks[0, 1, 30:70, 50:90] = 1
    masks[0, 2, 20:80, 40:100] = 1
    masks[0, 3, 0:10, 0:10] = 1
    iou = np.array([[0.6, 0.9, 0.7, 0.2]], dtype=np.float32)
    constant_decoder(path, masks, iou)


def constant_decoder(path, masks, iou):
    init = [numpy_helper.from_array(masks, "masks_c"), numpy_helper.from_array(iou, "iou_c"),
            numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")]
    inputs = [
        ("image_embeddings", [1, 256, 64, 64]), ("point_coords", [1, "n", 2]), ("point_labels", [1, "n"]),
        ("mask_input", [1, 1, 256, 256]), ("has_mask_input", [1]), ("orig_im_size", [2]),
    ]
    nodes = []
    for i, (name, _) in enumerate(inputs):
        nodes += zero_of(name, "z%d" % i)
    nodes += [helper.make_node("Sum", ["z%d" % i for i in range(len(inputs))], ["z"]),
              helper.make_node("Add", ["masks_c", "z"], ["masks"]),
              helper.make_node("Add", ["iou_c", "z"], ["iou_predictions"])]
    graph = helper.make_graph(
        nodes, "sam_decoder",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
        [helper.make_tensor_value_info("masks", TensorProto.FLOAT, [1, 4, 256, 256]),
         helper.make_tensor_value_info("iou_predictions", TensorProto.FLOAT, [1, 4])], init)
    save(graph, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    vision(os.path.join(out, "vision.onnx"), "pooler_output")
    vision(os.path.join(out, "vision_renamed.onnx"), "last_hidden_state")
    text(os.path.join(out, "text.onnx"))
    detector(os.path.join(out, "detector.onnx"))
    sam_encoder(os.path.join(out, "sam_encoder.onnx"))
    sam_decoder(os.path.join(out, "sam_decoder.onnx"))
    sam_decoder_levels(os.path.join(out, "sam_decoder_levels.onnx"))


if __name__ == "__main__":
    main()
