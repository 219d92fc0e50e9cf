import sys

from shop import prices

print(prices.net(float(sys.argv[1])))
