"""The metric the package's Python helpers measure when not told one.

The helpers that stand beside scikit-learn and scanpy (``knn_graph``,
``neighbors``, ``KNNTransformer``) measure euclidean distance by default, as
those libraries do, so that a graph made by one is the graph the others make.
The compiled calls and the Dask layer keep cosine, the metric every saved index
and stored graph was written in before metrics existed."""

DEFAULT_METRIC = "euclidean"
