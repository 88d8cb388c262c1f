"""What the track formats need to know of gene columns, without the annotation
reader (genes.py), which a scan without --genes never imports."""

DEFAULT_PROMOTER = 1000
NA = "NA"
GENE_COLUMNS = ("gene", "gene_distance", "promoter")
