from lib import algos

SQUARE_OF_TWO = algos.square(2)
