"""Segment trees: the greedy binary trees that search tables or datasets for segments whose score stands out."""
